// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zivu {

class ImageFile;

constexpr std::uint64_t kCopyChunk = 4u << 20;

enum class CopyOutcome { Done, Stopped, SourceEnded };

// Copies ranges of the image into local files in chunks of kCopyChunk, so memory stays
// bounded whatever a file's size. One copier serves a whole run: its buffer is made once,
// not for each of thousands of small files.
class RangeCopier {
public:
    // Copies len bytes at pos of inFd to the end of outFd; `stop` is asked before every
    // chunk and once after the last, so a stop during the final write is still seen.
    // `written`, when given, gets the bytes of this copy written so far after every chunk,
    // so a big file shows it moves. Throws std::system_error on a read or write error.
    CopyOutcome copy(int inFd, std::uint64_t pos, std::uint64_t len, int outFd, const std::function<bool()>& stop,
                     const std::function<void(std::uint64_t)>& written = {});
    // One piece of at most maxBytes (and kCopyChunk) of such a copy: the bytes copied, 0
    // when the source has ended. Throws like copy().
    std::uint64_t copySome(int inFd, std::uint64_t pos, std::uint64_t len, int outFd, std::uint64_t maxBytes);

    // An image whose bytes are not those of a descriptor (split, compressed) is read through
    // its source into the buffer; the fd arguments then go unused. A plain one keeps the
    // kernel copy.
    void setSource(const ImageFile* source) { source_ = source; }

private:
    std::int64_t copyChunk(int inFd, std::uint64_t pos, std::size_t len, int outFd, bool& kernelCopy);
    std::unique_ptr<char[]> buffer_; // made on first need, never zero-filled
    const ImageFile* source_ = nullptr;
};

} // namespace zivu
