// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_writer.h"

#include <cstddef>
#include <functional>

namespace zivu {

// An image laid out from names and sizes alone, its files' bytes fetched from elsewhere (a
// console) straight into their places: nothing of them lies on disk outside the image.

// Takes the next bytes of the file being filled, in order.
using FileBytes = std::function<void(const char* data, std::size_t len)>;
// Hands over every byte of file (file.size of them) through put, in order; throws to end the
// write. Called once a file, in the order an extraction reads them back.
using FileFill = std::function<void(const PackItem& file, const FileBytes& put)>;

// writeImage of a tree whose items name no source: the layout with all of writeImage's
// refusals comes first, then fill for every file. A file given more or fewer bytes than its
// size fails the write (LocalIo, naming the item's sourcePath), and the image stays unnamed.
// Unlike writeImage it never replaces a file: one that took imagePath meanwhile fails it.
PackStats writeFilledImage(const PackItem& root, const QString& imagePath, const FileFill& fill,
                           const MessageTable& messages = MessageTable::builtIn(), const StopAsked& stop = {});
// The same, never named, as writeScratchImage.
ScratchImage writeFilledScratchImage(const PackItem& root, const QString& imagePath, const QString& shownPath,
                                     const FileFill& fill, const MessageTable& messages = MessageTable::builtIn(),
                                     const StopAsked& stop = {});

} // namespace zivu
