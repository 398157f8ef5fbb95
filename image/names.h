// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <string>

namespace zivu {

// A stored name for display only: UTF-8 when it is valid, else Latin-1; control characters
// escaped (\n, \t, \xNN) and backslashes doubled.
QString showName(const std::string& bytes);
// The same decoding without the escapes, for output that escapes by its own rules (JSON).
QString decodedName(const std::string& bytes);
// Other text from an image (the XBE title) with showName()'s escapes.
QString shownImageText(const QString& text);

} // namespace zivu
