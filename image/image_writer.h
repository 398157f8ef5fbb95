// SPDX-License-Identifier: MIT
#pragma once

#include "text/message_table.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zivu {

class ImageFile;

// Asked between steps of a long write (a signal came, say): true ends the write with
// WriteStopped, and every temporary file it made goes with it.
using StopAsked = std::function<bool()>;
struct WriteStopped {};

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;
// Child offsets are 16 bits in units of 4 bytes; 0xFFFF marks filler, so stop below it.
constexpr std::uint32_t kMaxTableBytes = 262140;

struct PackStats {
    std::uint64_t files = 0;
    std::uint64_t folders = 0; // below the root
    std::uint64_t bytes = 0;   // file contents
    std::uint64_t imageSize = 0;
};

// One item of the tree to pack. Names and paths are local file-system bytes, never re-encoded.
struct PackItem {
    std::string name; // empty for the root
    bool isDir = false;
    std::uint64_t size = 0;              // files
    std::optional<std::int64_t> mtimeNs; // files on disk: modified then, as the scan saw them
    std::string sourcePath;              // where the contents are read from
    const ImageFile* image = nullptr;    // or, when set, the bytes at imagePos of this image
    std::uint64_t imagePos = 0;
    std::vector<PackItem> children;
};

// Reads the folder tree under sourceDir; symlinks, pipes, sockets and devices are refused.
// Throws EngineError naming the path.
PackItem scanSourceTree(const QString& sourceDir, const MessageTable& messages = MessageTable::builtIn(),
                        const StopAsked& stop = {});

// Lays out and writes the image. Written to a file beside imagePath that has no name (a
// hidden one where the file system cannot do without) and named, over imagePath, only when
// complete, so a failure leaves imagePath as it was and a killed process leaves nothing.
// Throws EngineError.
PackStats writeImage(const PackItem& root, const QString& imagePath,
                     const MessageTable& messages = MessageTable::builtIn(), const StopAsked& stop = {});

// scanSourceTree + writeImage; refuses an image that would land inside the tree it packs.
PackStats packImage(const QString& sourceDir, const QString& imagePath,
                    const MessageTable& messages = MessageTable::builtIn(), const StopAsked& stop = {});

// An image packed only to be read back at once (and written on in another format).
struct ScratchImage {
    PackStats stats;
    std::shared_ptr<ImageFile> file; // the file goes with the last reference
};
// Writes the image as writeImage does, into the folder of imagePath, but never gives it a
// name: at most a hidden one for the moment between its open and its unlink. shownPath
// names it in messages.
ScratchImage writeScratchImage(const PackItem& root, const QString& imagePath, const QString& shownPath,
                               const MessageTable& messages = MessageTable::builtIn(), const StopAsked& stop = {});
// scanSourceTree + writeScratchImage, with packImage's refusals for imagePath.
ScratchImage packScratchImage(const QString& sourceDir, const QString& imagePath, const QString& shownPath,
                              const MessageTable& messages = MessageTable::builtIn(), const StopAsked& stop = {});

} // namespace zivu
