// SPDX-License-Identifier: MIT
#pragma once

#include "extract/file_copy.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

namespace zivu {

class ImageFile;

// One file's range of the image copied to the end of a local file on a thread of its own,
// so that what is written can be sent while the rest is still being copied. The owner polls
// ready() and finished() and takes the result with join(); the destructor stops and joins,
// so no thread outlives the file, the copier or the source it borrows.
class BackgroundCopy {
public:
    // After every chunk written, on the copy's thread: bytes of the file written, its size.
    using Watch = std::function<void(std::uint64_t written, std::uint64_t size)>;

    // The file is `size` bytes at `pos` of the source. `cancelled` stops the copy as stop()
    // does; copier, source and cancelled must outlive this.
    BackgroundCopy(RangeCopier& copier, const ImageFile& source, std::uint64_t pos, std::uint64_t size, int outFd,
                   const std::atomic<bool>& cancelled, Watch watch = {});
    ~BackgroundCopy();
    BackgroundCopy(const BackgroundCopy&) = delete;
    BackgroundCopy& operator=(const BackgroundCopy&) = delete;

    // Copies from byte `from` of the file on, after what the local file holds; a copy
    // started before must have been joined.
    void start(std::uint64_t from);
    // Bytes of the file written so far; every byte below it is in the local file.
    std::uint64_t ready() const { return ready_.load(std::memory_order_acquire); }
    // The copy ends at its next chunk with CopyOutcome::Stopped.
    void stop() { stop_.store(true); }
    // The thread has ended: join() returns at once.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // Waits for the thread; the copy's outcome, or rethrows what it threw (std::system_error
    // for a read or write error, an EngineError of the source).
    CopyOutcome join();

private:
    void run(std::uint64_t from);

    RangeCopier& copier_;
    const ImageFile& source_;
    const std::uint64_t pos_;
    const std::uint64_t size_;
    const int outFd_;
    const std::atomic<bool>& cancelled_;
    const Watch watch_;
    std::atomic<std::uint64_t> ready_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    // Written by the thread before finished_, read after join().
    CopyOutcome outcome_ = CopyOutcome::Done;
    std::exception_ptr error_;
    std::thread thread_;
};

} // namespace zivu
