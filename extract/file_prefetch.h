// SPDX-License-Identifier: MIT
#pragma once

#include "extract/file_copy.h"
#include "os/unnamed_file.h"

#include <QByteArray>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zivu {

struct FileSpan {
    std::uint64_t pos = 0; // in the image file
    std::uint64_t size = 0;
};

// The files of a run in the order the file step meets them; read from the prefetch's
// thread too, so it must not change while a plan holds it.
class FileList {
public:
    virtual ~FileList() = default;
    virtual std::size_t fileCount() const = 0;
    virtual FileSpan fileAt(std::size_t index) const = 0;
};

// Copies the files to come out of the image into unnamed files, on a thread of its own,
// while the run uploads. Nothing of it is visible on disk until the file step claims one
// and gives it its name, so on disk the order stays copy, upload, delete, file after file.
// Any failure just drops the file concerned: the file step then copies it itself.
// The same thread also does the last close of uploaded files, which frees their pages, and
// removes the emptied folders: both can take a disk a while.
class FilePrefetch {
public:
    static constexpr std::uint64_t kSliceBytes = 1u << 20;
    static constexpr std::uint64_t kWindowBytes = 256u << 20; // held on disk ahead of the step
    static constexpr std::size_t kMaxFiles = 64;

    explicit FilePrefetch(std::uint64_t windowBytes = kWindowBytes) : window_(windowBytes) {}
    ~FilePrefetch();
    FilePrefetch(const FilePrefetch&) = delete;
    FilePrefetch& operator=(const FilePrefetch&) = delete;

    // Every file entry in the order the file step meets them; unnamed files are made on
    // the file system of the folder open at folderFd (kept open by a copy of its own).
    // Nothing is copied before startAfter().
    // A source (split, compressed) is read through instead of imageFd; it must outlive the plan.
    void setPlan(std::vector<FileSpan> files, int imageFd, int folderFd, const ImageFile* source = nullptr);
    // The same for a list held elsewhere; it must outlive the plan.
    void setPlan(const FileList& files, int imageFd, int folderFd, const ImageFile* source = nullptr);
    bool hasPlan() const { return planned_; }
    // The file step is at entry `index`: the entries after it may be copied.
    void startAfter(std::size_t index);
    // For entry `index` with that range: names its file `name` in the folder open at dirFd
    // (the name must not exist yet) and hands over the descriptor, open for reading and
    // writing and positioned at the end of what it holds (all of the range, or its head).
    // -1 when there is nothing to claim.
    int claim(std::size_t index, std::uint64_t pos, std::uint64_t size, int dirFd, const QByteArray& name);
    // Takes the last descriptor of a deleted file and closes it later.
    void release(int fd);
    // Removes the folder `name` in the folder open at parentFd later, after the folders
    // given before it, if it is empty and still the folder open at folderFd: a folder put
    // at that name meanwhile stays.
    void removeFolder(int parentFd, const QByteArray& name, int folderFd);
    // Drops every unclaimed file, closes the released ones and removes the folders still to
    // go; the plan stays, nothing is copied again before the next startAfter().
    void dropAll();
    // Waits until the thread has nothing left it may do (for tests).
    void waitIdle();
    std::uint64_t heldBytes();
    // Copied-ahead files or deleted ones not closed yet take room on the disk.
    bool holdsSpace();
    // Entry `index` will not be claimed (a resume found it on the console): never copied,
    // or dropped now when it was.
    void skip(std::size_t index);

private:
    struct Folder {
        int parentFd = -1; // a copy of the prefetch's own
        QByteArray name;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    static void removeNow(const Folder& f); // and closes its parentFd
    static void finish(const std::vector<int>& fds, const std::deque<Folder>& folders);
    struct Pending {
        std::size_t index = 0;
        UnnamedFile file; // an unnamed file vanishes with its last descriptor
        std::uint64_t done = 0;
    };
    void work();
    bool queueNext(); // with the lock held
    void dropFront(); // with the lock held and the thread not copying
    // Waits until `ready` holds; the thread starts no new work meanwhile, so the run is
    // never starved, and is woken afterwards.
    template <class Ready>
    void waitQuiet(std::unique_lock<std::mutex>& lock, Ready ready)
    {
        ++waiters_;
        changed_.wait(lock, ready);
        --waiters_;
        wake_.notify_all();
    }

    struct OwnList : FileList {
        std::vector<FileSpan> spans;
        std::size_t fileCount() const override { return spans.size(); }
        FileSpan fileAt(std::size_t index) const override { return spans[index]; }
    };

    const std::uint64_t window_;
    bool planned_ = false;
    OwnList own_;
    const FileList* files_ = &own_;
    std::vector<bool> skipped_; // by skip(); with the lock held
    std::uint64_t sizeAt(std::size_t index) const
    {
        return index < skipped_.size() && skipped_[index] ? 0 : files_->fileAt(index).size;
    }
    int imageFd_ = -1;
    const ImageFile* source_ = nullptr;
    int folderFd_ = -1;

    std::mutex mutex_;
    std::condition_variable wake_;    // for the thread
    std::condition_variable changed_; // for the run
    std::thread thread_;
    bool stopping_ = false;
    bool copying_ = false; // the thread writes into queue_.back() outside the lock
    std::size_t copyingIndex_ = 0;
    bool closing_ = false; // the thread closes a released file or removes a folder outside the lock
    int waiters_ = 0;
    bool unsupported_ = false; // the file system makes no unnamed files
    bool allowed_ = false;
    std::deque<Pending> queue_;
    std::size_t next_ = 0; // first entry not queued yet
    std::uint64_t held_ = 0;
    std::vector<int> toClose_;
    std::deque<Folder> toRemove_;
};

} // namespace zivu
