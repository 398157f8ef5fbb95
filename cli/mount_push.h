// SPDX-License-Identifier: MIT
#pragma once

#include "image/dir_table.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zivu::cli {

// Fills the kernel's cache of a mount ahead of a reader that goes through files in order,
// from threads of its own. The kernel's read-ahead of a FUSE file is small and the reader
// itself pays for every page it brings in; bytes stored here in parallel are found in place.
// Only what a reader's own reads point at is pushed: a file read on from where it was read, and
// the next files of a folder whose file was begun, in table order and in the order of the
// records (which is the order of the inode numbers); random reads push nothing. Bytes are
// stored only when read in full: a damaged extent stays for the reader, who gets EIO.
class PushAhead {
public:
    using Ino = std::uint64_t;
    // Reads len bytes at off of the extent that starts at start; false when short or damaged.
    using ReadFn = std::function<bool(std::uint64_t start, std::uint64_t off, char* buf, std::size_t len)>;
    // Hands bytes of a file to the kernel's cache; the kernel's answer, 0 or a negative errno.
    using StoreFn = std::function<int(Ino ino, std::uint64_t off, const char* buf, std::size_t len)>;
    // The folder's table (null when it is none), for the files after the one begun.
    using TableFn = std::function<std::shared_ptr<const DirTable>(Ino folder)>;
    // Inode numbers of records: their position past a base.
    static constexpr Ino kInoBase = 2;

    struct Limits {
        std::uint64_t chunk = 1u << 20;            // one store
        std::uint64_t firstWindow = 8u << 20;       // pushed past a file's first read
        std::uint64_t maxWindow = 64u << 20;        // the most a window grows to
        std::uint64_t nextBytes = 32u << 20;        // of the next files, in each order
        std::size_t nextFiles = 64;                 // files, in each order
        std::size_t maxQueued = 96;                 // chunks waiting; more are dropped
        std::size_t maxTracked = 1u << 16;          // files and parents remembered
        unsigned threads = 4;
    };

    PushAhead(ReadFn read, StoreFn store, TableFn table, Limits limits);
    PushAhead(ReadFn read, StoreFn store, TableFn table) : PushAhead(std::move(read), std::move(store), std::move(table), Limits{}) {}
    ~PushAhead();
    PushAhead(const PushAhead&) = delete;
    PushAhead& operator=(const PushAhead&) = delete;

    // The kernel learned of the entry ino in the folder parent (a lookup or a listing).
    void sawEntry(Ino ino, Ino parent);
    // The kernel read [off, off + len) of the file ino, whose extent starts at start.
    void afterRead(Ino ino, std::uint64_t start, std::uint64_t size, std::uint64_t off, std::uint64_t len);

    // No more stores are begun, and what is queued is dropped; those under way run to their
    // end. Waits up to limit for them; true when none is left.
    bool stopAndSettle(std::chrono::milliseconds limit);
    // Whether a store is under way (one may wait in the kernel for a read the mount answers).
    bool busy() const;
    // Whether nothing is queued or under way.
    bool idle() const;

private:
    struct FileState {
        std::uint64_t readEnd = 0;  // where the reader's last read ended
        std::uint64_t pushedTo = 0; // what is pushed (or queued) from the start
        std::uint64_t window = 0;
        bool nextPushed = false;
    };
    struct Job {
        Ino ino;
        std::uint64_t start, from, to;
    };
    struct Order;

    void work();
    // The state of file ino, kept within the bound of files tracked; called with mutex_ held.
    FileState& fileLocked(Ino ino);
    // Queues [from, to) of a file beyond what is queued already; called with mutex_ held.
    void queueLocked(Ino ino, std::uint64_t start, std::uint64_t from, std::uint64_t to);
    void pushNext(Ino ino);
    std::shared_ptr<const Order> orderOf(Ino folder);

    ReadFn read_;
    StoreFn store_;
    TableFn table_;
    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable settled_; // a store ended
    std::deque<Job> jobs_;
    std::unordered_map<Ino, FileState> files_;
    std::unordered_map<Ino, Ino> parents_;
    std::vector<std::pair<Ino, std::shared_ptr<const Order>>> orders_; // the last folders read
    unsigned inFlight_ = 0;
    bool stopping_ = false;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

} // namespace zivu::cli
