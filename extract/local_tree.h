#pragma once

#include "image/name_check.h" // isSafeEntryName

#include <QByteArray>
#include <QString>
#include <string>

namespace zivu {

// Local side of a run: paths are file-system bytes, so a stored name reaches the disk as
// it is, never decoded and re-encoded.
QByteArray joinPath(const QByteArray& folder, const std::string& name);
QByteArray parentPath(const QByteArray& path);
QString pathText(const QByteArray& path); // for messages only

} // namespace zivu
