// SPDX-License-Identifier: MIT
#include "cli/mount_push.h"

#include <algorithm>

namespace zivu::cli {

namespace {

// Stores start on a page: a page stored in part is read by the kernel again anyway.
constexpr std::uint64_t kPage = 4096;
// A folder larger than this keeps no order of its own: its index would cost more than it saves.
constexpr std::size_t kMaxOrderedEntries = 1u << 16;
constexpr std::size_t kOrdersKept = 4;

} // namespace

// A folder's files in the order of their records, with their places in the table's order.
struct PushAhead::Order {
    // Held so that the indices in byRecord stay good even after the folder cache drops the table.
    std::shared_ptr<const DirTable> table;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> byRecord; // record position, table index
};

PushAhead::PushAhead(ReadFn read, StoreFn store, TableFn table, Limits limits)
    : read_(std::move(read)), store_(std::move(store)), table_(std::move(table)), limits_(limits)
{
    for (unsigned i = 0; i < limits_.threads; ++i)
        threads_.emplace_back([this] { work(); });
}

PushAhead::~PushAhead()
{
    {
        // Set under the mutex: a worker that has just found nothing to do could otherwise miss the
        // wake and leave the join below waiting for ever.
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void PushAhead::sawEntry(Ino ino, Ino parent)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // At the bound the whole map goes, unless the inode is already in it. A file whose parent was
    // forgotten gets no push of its neighbours until its entry is seen again.
    if (parents_.size() >= limits_.maxTracked && !parents_.count(ino))
        parents_.clear();
    parents_[ino] = parent;
}

void PushAhead::afterRead(Ino ino, std::uint64_t start, std::uint64_t size, std::uint64_t off, std::uint64_t len)
{
    bool beginNext = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        FileState& f = fileLocked(ino);
        const std::uint64_t end = std::min(size, off + len);
        // A read where the last one ended, or in what was pushed (a page it reached first, or
        // one the kernel let go), carries on from there.
        const bool onward = off == 0 || (off >= f.readEnd && off <= std::max(f.readEnd, f.pushedTo));
        // Kept for a jump too, so that the next read can carry on from where the jump ended. The
        // window keeps its size across the jump.
        f.readEnd = end;
        if (!onward)
            return;
        f.window = f.window == 0 ? limits_.firstWindow : std::min(limits_.maxWindow, f.window * 2);
        // The reference f stays good through this call: the file is already in files_, so
        // fileLocked clears nothing.
        queueLocked(ino, start, end, std::min(size, end + f.window));
        beginNext = !f.nextPushed;
        f.nextPushed = true;
    }
    // Called after the lock is released, because pushNext takes the same mutex itself and may have
    // a folder table read from the image.
    if (beginNext)
        pushNext(ino);
}

bool PushAhead::busy() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_ > 0;
}

bool PushAhead::idle() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_ == 0 && jobs_.empty();
}

// Drops what is queued and waits for the jobs already taken by workers. False means that one was
// still running at the limit, so its thread may still be using the callbacks. stopping_ stays set
// either way, and a later call simply waits again.
bool PushAhead::stopAndSettle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    return settled_.wait_for(lock, limit, [&] { return inFlight_ == 0; });
}

PushAhead::FileState& PushAhead::fileLocked(Ino ino)
{
    // At the bound all are forgotten: what that costs is only pushes that begin anew.
    if (files_.size() >= limits_.maxTracked && !files_.count(ino))
        files_.clear();
    return files_[ino];
}

void PushAhead::queueLocked(Ino ino, std::uint64_t start, std::uint64_t from, std::uint64_t to)
{
    FileState& f = fileLocked(ino);
    // Rounds down to a page, then skips what was already queued: from 10000 becomes 8192, or 12288
    // if pushedTo is there. A range that lies wholly below pushedTo queues nothing.
    from = std::max(from / kPage * kPage, f.pushedTo);
    bool queued = false;
    while (from < to && jobs_.size() < limits_.maxQueued) {
        const std::uint64_t next = std::min(to, from + limits_.chunk);
        jobs_.push_back({ino, start, from, next});
        // Advances only past what was really queued, so when the queue is full a later call
        // resumes at the first chunk left out.
        f.pushedTo = next;
        from = next;
        queued = true;
    }
    if (queued)
        wake_.notify_all();
}

std::shared_ptr<const PushAhead::Order> PushAhead::orderOf(Ino folder)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [ino, order] : orders_)
            if (ino == folder)
                return order;
    }
    // Runs without the mutex, as decoding and sorting a folder would hold up the workers and every
    // reader.
    std::shared_ptr<const DirTable> table = table_(folder);
    if (!table || table->entries.size() > kMaxOrderedEntries)
        return nullptr;
    auto order = std::make_shared<Order>();
    order->byRecord.reserve(table->entries.size());
    for (std::uint32_t i = 0; i < table->entries.size(); ++i)
        order->byRecord.emplace_back(table->entries[i].recordPos, i);
    std::sort(order->byRecord.begin(), order->byRecord.end());
    order->table = std::move(table);
    const std::lock_guard<std::mutex> lock(mutex_);
    // The order added first goes, however recently it was used. Callers still holding it keep it
    // alive through their shared pointer.
    if (orders_.size() >= kOrdersKept)
        orders_.erase(orders_.begin());
    orders_.emplace_back(folder, order);
    return order;
}

void PushAhead::pushNext(Ino ino)
{
    Ino parent = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = parents_.find(ino);
        if (it == parents_.end())
            return;
        parent = it->second;
    }
    const std::shared_ptr<const Order> order = orderOf(parent);
    if (!order || ino < kInoBase)
        return;
    // Index 0 makes this the smallest pair for the record, so the search lands on the file's own
    // pair whatever its table index.
    const auto at = std::lower_bound(order->byRecord.begin(), order->byRecord.end(),
                                     std::make_pair(ino - kInoBase, std::uint32_t{0}));
    if (at == order->byRecord.end() || at->first != ino - kInoBase)
        return;
    const auto& entries = order->table->entries;

    // The mutex was free while the order was built, so a stop may have come in between.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    // The first part of each next file, until the budget of the order is spent.
    const auto pushFrom = [&](auto indexAt, std::size_t count) {
        // Each of the two passes below has its own budget. A file met in both is counted in both
        // but queued once, since its pushedTo already covers the part.
        std::uint64_t bytes = 0;
        std::size_t files = 0;
        for (std::size_t k = 0; k < count && files < limits_.nextFiles && bytes < limits_.nextBytes; ++k) {
            const TableEntry& te = entries[indexAt(k)];
            if (te.entry.isDirectory() || te.entry.fileSize == 0)
                continue;
            const std::uint64_t take =
                std::min({static_cast<std::uint64_t>(te.entry.fileSize), limits_.firstWindow, limits_.nextBytes - bytes});
            queueLocked(te.recordPos + kInoBase, static_cast<std::uint64_t>(te.entry.startSector) * kSectorSize, 0, take);
            bytes += take;
            ++files;
        }
    };
    const auto rank = static_cast<std::size_t>(at - order->byRecord.begin());
    // The files that follow in record order: at rank 2 of 5, the count is 2 and the ranks visited
    // are 3 and 4.
    pushFrom([&](std::size_t k) { return order->byRecord[rank + 1 + k].second; }, order->byRecord.size() - rank - 1);
    const std::size_t index = at->second;
    // Then the files that follow in the table's own order, which can differ from the order of the
    // records.
    pushFrom([&](std::size_t k) { return index + 1 + k; }, entries.size() - index - 1);
}

void PushAhead::work()
{
    // Large enough for any job, since queueLocked cuts them to at most one chunk.
    std::vector<char> buf(limits_.chunk);
    for (;;) {
        Job job{};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || (!stopping_ && !jobs_.empty()); });
            if (quit_)
                return;
            job = jobs_.front();
            jobs_.pop_front();
            // Counted under the same lock that takes the job off the queue, so idle() can't see it
            // in neither place.
            ++inFlight_;
        }
        const auto len = static_cast<std::size_t>(job.to - job.from);
        bool whole = false;
        try {
            whole = read_(job.start, job.from, buf.data(), len);
        } catch (...) {
            // Damage is the reader's to meet, through its own read.
        }
        // The mutex is not held here, as a store can wait for a read that this process must
        // answer, and afterRead needs the mutex. The result is dropped: a push that fails leaves
        // the reader to its own read.
        if (whole)
            store_(job.ino, job.from, buf.data(), len);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--inFlight_ == 0)
            settled_.notify_all();
    }
}

} // namespace zivu::cli
