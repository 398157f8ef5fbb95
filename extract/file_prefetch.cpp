#include "extract/file_prefetch.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace zivu {

namespace {
// What the thread would have done later, done now.
void closeAndRemove(const std::vector<int>& fds, const std::deque<QByteArray>& folders)
{
    for (const int fd : fds)
        ::close(fd);
    for (const QByteArray& path : folders)
        ::rmdir(path.constData());
}
} // namespace

FilePrefetch::~FilePrefetch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    for (const Pending& p : queue_)
        ::close(p.fd);
    closeAndRemove(toClose_, toRemove_);
}

void FilePrefetch::setPlan(std::vector<FileSpan> files, int imageFd, QByteArray folder)
{
    dropAll();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_ = std::move(files);
        imageFd_ = imageFd;
        folder_ = std::move(folder);
        planned_ = true;
    }
    if (thread_.joinable())
        return;
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to be had: the run copies every file itself, as without a plan.
        std::lock_guard<std::mutex> lock(mutex_);
        unsupported_ = true;
    }
}

void FilePrefetch::startAfter(std::size_t index)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Only a file the thread is writing right now must be waited for.
    waitQuiet(lock, [&] { return !copying_ || copyingIndex_ > index; });
    while (!queue_.empty() && queue_.front().index <= index)
        dropFront();
    next_ = std::max(next_, index + 1);
    allowed_ = true;
}

int FilePrefetch::claim(std::size_t index, std::uint64_t pos, std::uint64_t size, const QByteArray& path)
{
    std::unique_lock<std::mutex> lock(mutex_);
    waitQuiet(lock, [&] { return !copying_ || copyingIndex_ > index; });
    while (!queue_.empty() && queue_.front().index < index)
        dropFront();
    if (queue_.empty() || queue_.front().index != index)
        return -1;
    if (files_[index].pos != pos || files_[index].size != size) {
        dropFront();
        return -1;
    }
    const Pending p = queue_.front();
    // Naming an unnamed file needs no privilege through /proc; AT_EMPTY_PATH is the way
    // where /proc is missing but needs CAP_DAC_READ_SEARCH.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", p.fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) != 0 &&
        ::linkat(p.fd, "", AT_FDCWD, path.constData(), AT_EMPTY_PATH) != 0) {
        dropFront(); // an old file of that name, another file system, ...: copied afresh
        return -1;
    }
    queue_.pop_front();
    held_ -= p.done;
    return p.fd;
}

void FilePrefetch::release(int fd)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable() && toClose_.size() < kMaxFiles) {
            toClose_.push_back(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    else
        wake_.notify_all();
}

void FilePrefetch::removeFolder(const QByteArray& path)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No cap: a parent queued behind its child must not go first.
        if (thread_.joinable()) {
            toRemove_.push_back(path);
            wake_.notify_all();
            return;
        }
    }
    ::rmdir(path.constData());
}

void FilePrefetch::dropAll()
{
    std::vector<int> closeNow;
    std::deque<QByteArray> removeNow;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Whoever drops all wants the room back: a close under way is waited for too.
        waitQuiet(lock, [this] { return !copying_ && !closing_; });
        while (!queue_.empty())
            dropFront();
        allowed_ = false;
        next_ = 0;
        closeNow.swap(toClose_);
        removeNow.swap(toRemove_);
    }
    closeAndRemove(closeNow, removeNow);
}

void FilePrefetch::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
        if (copying_ || closing_ || !toClose_.empty() || !toRemove_.empty())
            return false;
        if (!allowed_ || unsupported_ || held_ >= window_)
            return true;
        const bool backOpen = !queue_.empty() && queue_.back().done < files_[queue_.back().index].size;
        std::size_t n = next_;
        while (n < files_.size() && files_[n].size == 0)
            ++n;
        return !backOpen && (n >= files_.size() || queue_.size() >= kMaxFiles);
    });
}

std::uint64_t FilePrefetch::heldBytes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

bool FilePrefetch::holdsSpace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ > 0 || copying_ || closing_ || !queue_.empty() || !toClose_.empty() || !toRemove_.empty();
}

void FilePrefetch::dropFront()
{
    ::close(queue_.front().fd); // an unnamed file vanishes with its last descriptor
    held_ -= queue_.front().done;
    queue_.pop_front();
}

bool FilePrefetch::queueNext()
{
    while (next_ < files_.size() && files_[next_].size == 0)
        ++next_;
    if (unsupported_ || next_ >= files_.size() || queue_.size() >= kMaxFiles)
        return false;
    // File systems without O_TMPFILE refuse it; there is no prefetch then.
    const int fd = ::open(folder_.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        unsupported_ = true;
        return false;
    }
    queue_.push_back({next_++, fd, 0});
    return true;
}

void FilePrefetch::work()
{
    RangeCopier copier; // a buffer of its own
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if ((!toClose_.empty() || !toRemove_.empty()) && waiters_ == 0) {
            // One released file or one folder at a time, the files first.
            int fd = -1;
            QByteArray folder;
            if (!toClose_.empty()) {
                fd = toClose_.back();
                toClose_.pop_back();
            } else {
                folder = toRemove_.front();
                toRemove_.pop_front();
            }
            closing_ = true;
            lock.unlock();
            if (fd >= 0)
                ::close(fd);
            else
                ::rmdir(folder.constData());
            lock.lock();
            closing_ = false;
            changed_.notify_all();
            continue;
        }
        const bool backOpen = !queue_.empty() && queue_.back().done < files_[queue_.back().index].size;
        if (waiters_ > 0 || !allowed_ || held_ >= window_ || (!backOpen && !queueNext())) {
            changed_.notify_all();
            wake_.wait(lock);
            continue;
        }
        const Pending p = queue_.back();
        const FileSpan f = files_[p.index];
        const std::uint64_t want = std::min(kSliceBytes, window_ - held_);
        copying_ = true;
        copyingIndex_ = p.index;
        lock.unlock();
        std::uint64_t n = 0;
        try {
            n = copier.copySome(imageFd_, f.pos + p.done, f.size - p.done, p.fd, want);
        } catch (const std::system_error&) {
            n = 0; // a full disk, a read error: left to the file step, which reports it
        }
        lock.lock();
        copying_ = false;
        // The run leaves the entry being written in the queue, so it is still the last one.
        if (n == 0) {
            ::close(p.fd); // also a truncated image: the file step meets it itself
            held_ -= queue_.back().done;
            queue_.pop_back();
        } else {
            queue_.back().done += n;
            held_ += n;
        }
        changed_.notify_all();
    }
}

} // namespace zivu
