// SPDX-License-Identifier: MIT
#include "extract/file_prefetch.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zivu {

void FilePrefetch::removeNow(const Folder& f)
{
    struct stat st {};
    if (::fstatat(f.parentFd, f.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == f.dev && st.st_ino == f.ino)
        ::unlinkat(f.parentFd, f.name.constData(), AT_REMOVEDIR); // fails, as it should, unless empty
    ::close(f.parentFd);
}

// What the thread would have done later, done now.
void FilePrefetch::finish(const std::vector<int>& fds, const std::deque<Folder>& folders)
{
    for (const int fd : fds)
        ::close(fd);
    for (const Folder& f : folders)
        removeNow(f);
}

FilePrefetch::~FilePrefetch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    queue_.clear();
    finish(toClose_, toRemove_);
    if (folderFd_ >= 0)
        ::close(folderFd_);
}

void FilePrefetch::setPlan(std::vector<FileSpan> files, int imageFd, int folderFd, const ImageFile* source)
{
    dropAll();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        own_.spans = std::move(files);
    }
    setPlan(own_, imageFd, folderFd, source);
}

void FilePrefetch::setPlan(const FileList& files, int imageFd, int folderFd, const ImageFile* source)
{
    dropAll();
    const int own = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_ = &files;
        skipped_.clear();
        imageFd_ = imageFd;
        source_ = source;
        if (folderFd_ >= 0)
            ::close(folderFd_);
        folderFd_ = own; // -1: no unnamed files to be had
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

int FilePrefetch::claim(std::size_t index, std::uint64_t pos, std::uint64_t size, int dirFd, const QByteArray& name)
{
    std::unique_lock<std::mutex> lock(mutex_);
    waitQuiet(lock, [&] { return !copying_ || copyingIndex_ > index; });
    while (!queue_.empty() && queue_.front().index < index)
        dropFront();
    if (queue_.empty() || queue_.front().index != index)
        return -1;
    if (files_->fileAt(index).pos != pos || files_->fileAt(index).size != size) {
        dropFront();
        return -1;
    }
    Pending& p = queue_.front();
    if (p.file.linkAs(dirFd, name) != 0) {
        dropFront(); // an old file of that name, another file system, ...: copied afresh
        return -1;
    }
    held_ -= p.done;
    const int fd = p.file.release();
    queue_.pop_front();
    return fd;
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

void FilePrefetch::removeFolder(int parentFd, const QByteArray& name, int folderFd)
{
    struct stat st {};
    if (::fstat(folderFd, &st) != 0)
        return;
    Folder f{::fcntl(parentFd, F_DUPFD_CLOEXEC, 0), name, st.st_dev, st.st_ino};
    if (f.parentFd < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No cap: a parent queued behind its child must not go first.
        if (thread_.joinable()) {
            toRemove_.push_back(std::move(f));
            wake_.notify_all();
            return;
        }
    }
    removeNow(f);
}

void FilePrefetch::dropAll()
{
    std::vector<int> closeNow;
    std::deque<Folder> removeLater;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Whoever drops all wants the room back: a close under way is waited for too.
        waitQuiet(lock, [this] { return !copying_ && !closing_; });
        while (!queue_.empty())
            dropFront();
        allowed_ = false;
        next_ = 0;
        closeNow.swap(toClose_);
        removeLater.swap(toRemove_);
    }
    finish(closeNow, removeLater);
}

void FilePrefetch::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
        if (copying_ || closing_ || !toClose_.empty() || !toRemove_.empty())
            return false;
        if (!allowed_ || unsupported_ || held_ >= window_)
            return true;
        const bool backOpen = !queue_.empty() && queue_.back().done < files_->fileAt(queue_.back().index).size;
        std::size_t n = next_;
        while (n < files_->fileCount() && sizeAt(n) == 0)
            ++n;
        return !backOpen && (n >= files_->fileCount() || queue_.size() >= kMaxFiles);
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

void FilePrefetch::skip(std::size_t index)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (index >= files_->fileCount())
        return;
    waitQuiet(lock, [&] { return !copying_ || copyingIndex_ != index; });
    if (skipped_.size() < files_->fileCount())
        skipped_.resize(files_->fileCount());
    skipped_[index] = true; // the thread passes over it as over an empty file
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->index == index) {
            held_ -= it->done;
            queue_.erase(it);
            break;
        }
    }
    lock.unlock();
    wake_.notify_all(); // the room it held may go to the next file
}

void FilePrefetch::dropFront()
{
    held_ -= queue_.front().done;
    queue_.pop_front();
}

bool FilePrefetch::queueNext()
{
    while (next_ < files_->fileCount() && sizeAt(next_) == 0)
        ++next_;
    if (unsupported_ || next_ >= files_->fileCount() || queue_.size() >= kMaxFiles)
        return false;
    // File systems without O_TMPFILE refuse it; there is no prefetch then, since a file
    // under any name, even a hidden one, would show on disk ahead of the step.
    UnnamedFile file;
    if (folderFd_ >= 0)
        file = UnnamedFile::createIn(folderFd_, UnnamedFile::Naming::UnnamedOnly);
    if (!file.open()) {
        unsupported_ = true;
        return false;
    }
    queue_.push_back({next_++, std::move(file), 0});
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
            Folder folder;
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
                removeNow(folder);
            lock.lock();
            closing_ = false;
            changed_.notify_all();
            continue;
        }
        const bool backOpen = !queue_.empty() && queue_.back().done < files_->fileAt(queue_.back().index).size;
        if (waiters_ > 0 || !allowed_ || held_ >= window_ || (!backOpen && !queueNext())) {
            changed_.notify_all();
            wake_.wait(lock);
            continue;
        }
        const std::size_t index = queue_.back().index;
        const std::uint64_t done = queue_.back().done;
        const int fd = queue_.back().file.fd();
        const FileSpan f = files_->fileAt(index);
        const std::uint64_t want = std::min(kSliceBytes, window_ - held_);
        copying_ = true;
        copyingIndex_ = index;
        copier.setSource(source_);
        lock.unlock();
        std::uint64_t n = 0;
        try {
            n = copier.copySome(imageFd_, f.pos + done, f.size - done, fd, want);
        } catch (const std::exception&) {
            n = 0; // a full disk, a read error, damage: left to the file step, which reports it
        }
        lock.lock();
        copying_ = false;
        // The run leaves the entry being written in the queue, so it is still the last one.
        if (n == 0) {
            // Also a truncated image: the file step meets it itself.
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
