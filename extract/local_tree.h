// SPDX-License-Identifier: MIT
#pragma once

#include "image/name_check.h" // isSafeEntryName

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zivu {

// Local side of a run: paths are file-system bytes, so a stored name reaches the disk as
// it is, never decoded and re-encoded.
QByteArray joinPath(const QByteArray& folder, const std::string& name);
QByteArray parentPath(const QByteArray& path);
QString pathText(const QByteArray& path); // for messages only

// What a name in a folder is, looked at without following a link.
struct LocalNode {
    enum Kind { Missing, File, Folder, Special }; // Special: a link, FIFO, device or socket
    Kind kind = Missing;
    dev_t dev = 0;
    ino_t ino = 0;
    int error = 0; // of the lookup, when it failed for another reason than ENOENT
    bool is(dev_t d, ino_t i) const { return kind != Missing && dev == d && ino == i; }
};
LocalNode nodeAt(int dirFd, const QByteArray& name);

// Opens the folder `name` (one component) below dirFd, following no link; -1 and errno
// as the open left it (ELOOP or ENOTDIR where a link or a non-folder sits).
int openFolderBeneath(int dirFd, const QByteArray& name);

// A name beside `name` in its folder, hidden, unique by `salt`, within the 255-byte limit.
QByteArray temporaryNameFor(const QByteArray& name, std::uint64_t salt);

} // namespace zivu
