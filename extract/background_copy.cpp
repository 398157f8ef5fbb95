// SPDX-License-Identifier: MIT
#include "extract/background_copy.h"

#include "image/image_file.h"

#include <utility>

namespace zivu {

BackgroundCopy::BackgroundCopy(RangeCopier& copier, const ImageFile& source, std::uint64_t pos, std::uint64_t size,
                               int outFd, const std::atomic<bool>& cancelled, Watch watch)
    : copier_(copier),
      source_(source),
      pos_(pos),
      size_(size),
      outFd_(outFd),
      cancelled_(cancelled),
      watch_(std::move(watch))
{}

BackgroundCopy::~BackgroundCopy()
{
    stop();
    if (thread_.joinable())
        thread_.join();
}

void BackgroundCopy::start(std::uint64_t from)
{
    ready_.store(from);
    stop_.store(false);
    finished_.store(false);
    outcome_ = CopyOutcome::Done;
    error_ = nullptr;
    copier_.setSource(&source_);
    thread_ = std::thread([this, from] { run(from); });
}

void BackgroundCopy::run(std::uint64_t from)
{
    try {
        outcome_ = copier_.copy(
            source_.fd(), pos_ + from, size_ - from, outFd_, [this] { return stop_.load() || cancelled_.load(); },
            [this, from](std::uint64_t written) {
                ready_.store(from + written, std::memory_order_release);
                if (watch_)
                    watch_(from + written, size_);
            });
    } catch (...) {
        error_ = std::current_exception();
    }
    finished_.store(true, std::memory_order_release);
}

CopyOutcome BackgroundCopy::join()
{
    if (thread_.joinable())
        thread_.join();
    if (error_)
        std::rethrow_exception(std::exchange(error_, nullptr));
    return outcome_;
}

} // namespace zivu
