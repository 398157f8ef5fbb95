// SPDX-License-Identifier: MIT
#include "extract/file_copy.h"

#include "image/image_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace zivu {

namespace {
constexpr std::uint64_t kPageSize = 4096;

// The kernel copies whole pages fast; from a source that starts mid-page (every other
// file of an image, whose data is 2048-byte aligned) reading through a buffer is faster.
bool kernelCopyPays(std::uint64_t pos)
{
    return pos % kPageSize == 0;
}
} // namespace

// Kernel copy where the platform has it; the fallback reads through one bounded buffer.
std::int64_t RangeCopier::copyChunk(int inFd, std::uint64_t pos, std::size_t len, int outFd, bool& kernelCopy)
{
    const bool throughSource = source_ && source_->directFd() < 0;
    if (kernelCopy && !throughSource) {
        auto off = static_cast<loff_t>(pos);
        const ssize_t n = ::copy_file_range(inFd, &off, outFd, nullptr, len, 0);
        if (n >= 0)
            return n;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EINTR)
            throw std::system_error(errno, std::generic_category());
        if (errno == EINTR)
            return copyChunk(inFd, pos, len, outFd, kernelCopy);
        kernelCopy = false;
    }
    if (!buffer_)
        buffer_.reset(new char[kCopyChunk]);
    const std::size_t want = len < kCopyChunk ? len : static_cast<std::size_t>(kCopyChunk);
    ssize_t got;
    if (throughSource) {
        // Damage found while decoding throws EngineError, which names the sector.
        got = static_cast<ssize_t>(source_->readAt(pos, buffer_.get(), want));
    } else {
        do {
            got = ::pread(inFd, buffer_.get(), want, static_cast<off_t>(pos));
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0)
        throw std::system_error(errno, std::generic_category());
    for (ssize_t done = 0; done < got;) {
        const ssize_t w = ::write(outFd, buffer_.get() + done, static_cast<std::size_t>(got - done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category());
        }
        done += w;
    }
    return got;
}

CopyOutcome RangeCopier::copy(int inFd, std::uint64_t pos, std::uint64_t len, int outFd,
                              const std::function<bool()>& stop, const std::function<void(std::uint64_t)>& written)
{
    bool kernelCopy = kernelCopyPays(pos);
    std::uint64_t done = 0;
    while (done < len) {
        if (stop && stop())
            return CopyOutcome::Stopped;
        const std::uint64_t left = len - done;
        const std::size_t chunk = static_cast<std::size_t>(left < kCopyChunk ? left : kCopyChunk);
        const std::int64_t n = copyChunk(inFd, pos + done, chunk, outFd, kernelCopy);
        if (n == 0)
            return CopyOutcome::SourceEnded;
        done += static_cast<std::uint64_t>(n);
        if (written)
            written(done);
    }
    if (stop && stop())
        return CopyOutcome::Stopped;
    return CopyOutcome::Done;
}

std::uint64_t RangeCopier::copySome(int inFd, std::uint64_t pos, std::uint64_t len, int outFd, std::uint64_t maxBytes)
{
    bool kernelCopy = kernelCopyPays(pos);
    const std::uint64_t want = std::min({len, maxBytes, kCopyChunk});
    if (want == 0)
        return 0;
    return static_cast<std::uint64_t>(copyChunk(inFd, pos, static_cast<std::size_t>(want), outFd, kernelCopy));
}

} // namespace zivu
