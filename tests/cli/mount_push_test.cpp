// SPDX-License-Identifier: MIT
#include "cli/mount_push.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zivu::cli {
namespace {

using Ino = PushAhead::Ino;
constexpr std::uint64_t kKiB = 1024;
constexpr Ino kFolder = 1;

// A disk of known bytes, files laid on it at sector starts, and a kernel cache that keeps
// every store it is handed.
struct World {
    std::vector<char> disk;
    std::uint64_t damagedFrom = ~0ull, damagedTo = ~0ull; // a read touching this throws
    std::mutex m;
    std::map<Ino, std::map<std::uint64_t, std::vector<char>>> stored; // ino -> off -> bytes
    std::shared_ptr<DirTable> table = std::make_shared<DirTable>();

    explicit World(std::size_t bytes) : disk(bytes)
    {
        for (std::size_t i = 0; i < disk.size(); ++i)
            disk[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    }

    // A file (or folder) of the table; its inode is its record position past the base.
    Ino add(const char* name, std::uint32_t sector, std::uint32_t size, std::uint64_t recordPos, bool folder = false)
    {
        TableEntry te;
        te.entry.name = name;
        te.entry.startSector = sector;
        te.entry.fileSize = size;
        te.entry.attributes = folder ? 0x10 : 0x20;
        te.recordPos = recordPos;
        table->entries.push_back(te);
        return recordPos + PushAhead::kInoBase;
    }
    const TableEntry& entryOf(Ino ino) const
    {
        for (const TableEntry& te : table->entries)
            if (te.recordPos + PushAhead::kInoBase == ino)
                return te;
        throw std::logic_error("no such entry");
    }
    std::uint64_t startOf(Ino ino) const { return std::uint64_t{entryOf(ino).entry.startSector} * 2048; }
    std::uint64_t sizeOf(Ino ino) const { return entryOf(ino).entry.fileSize; }

    PushAhead::ReadFn reader()
    {
        return [this](std::uint64_t start, std::uint64_t off, char* buf, std::size_t len) {
            const std::uint64_t at = start + off;
            if (at < damagedTo && at + len > damagedFrom)
                throw std::runtime_error("damaged");
            if (at + len > disk.size())
                return false;
            std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(at), len, buf);
            return true;
        };
    }
    PushAhead::StoreFn store()
    {
        return [this](Ino ino, std::uint64_t off, const char* buf, std::size_t len) {
            const std::lock_guard<std::mutex> lock(m);
            stored[ino][off] = std::vector<char>(buf, buf + len);
            return 0;
        };
    }
    PushAhead::TableFn tables()
    {
        return [this](Ino folder) { return folder == kFolder ? table : nullptr; };
    }

    // Every stored byte is the file's own, inside the file, stored once; how many there are.
    std::uint64_t checkStored(Ino ino)
    {
        const std::lock_guard<std::mutex> lock(m);
        std::uint64_t total = 0, end = 0;
        for (const auto& [off, bytes] : stored[ino]) {
            EXPECT_LE(off + bytes.size(), sizeOf(ino)) << "past the end of " << ino;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] != disk[startOf(ino) + off + i]) {
                    ADD_FAILURE() << "wrong byte at " << off + i << " of " << ino;
                    break;
                }
            EXPECT_GE(off, end) << "stored twice at " << off << " of " << ino;
            end = off + bytes.size();
            total += bytes.size();
        }
        return total;
    }
    std::set<Ino> storedFiles()
    {
        const std::lock_guard<std::mutex> lock(m);
        std::set<Ino> out;
        for (const auto& [ino, parts] : stored)
            if (!parts.empty())
                out.insert(ino);
        return out;
    }
    bool isStored(Ino ino, std::uint64_t off)
    {
        const std::lock_guard<std::mutex> lock(m);
        for (const auto& [at, bytes] : stored[ino])
            if (off >= at && off < at + bytes.size())
                return true;
        return false;
    }
};

PushAhead::Limits smallLimits()
{
    PushAhead::Limits l;
    l.chunk = 16 * kKiB;
    l.firstWindow = 64 * kKiB;
    l.maxWindow = 256 * kKiB;
    l.nextBytes = 128 * kKiB;
    l.nextFiles = 3;
    l.maxQueued = 1000;
    l.threads = 2;
    return l;
}

// A kernel that holds every store until opened, as it does while it reads that page itself
// (for at most 10 s), and counts them.
class HeldStores {
public:
    PushAhead::StoreFn store()
    {
        return [this](Ino, std::uint64_t, const char*, std::size_t) {
            std::unique_lock<std::mutex> lock(m_);
            ++stores_;
            cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
            return 0;
        };
    }
    void open()
    {
        {
            const std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    int count()
    {
        const std::lock_guard<std::mutex> lock(m_);
        return stores_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int stores_ = 0;
};

void waitIdle(const PushAhead& push)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!push.idle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(push.idle()) << "pushes did not end within 10 s";
}

TEST(PushAhead, ASequentialReaderFindsTheFileAheadOfItWithItsOwnBytesAndNothingPastItsEnd)
{
    World w(4u << 20);
    const Ino a = w.add("A.BIN", 10, static_cast<std::uint32_t>(1 * 1024 * kKiB + 123), 100);
    PushAhead push(w.reader(), w.store(), w.tables(), smallLimits());

    // A reader going through the file asks the kernel only for what it does not find stored.
    constexpr std::uint64_t kRead = 32 * kKiB;
    const std::uint64_t size = w.sizeOf(a);
    int asked = 0;
    for (std::uint64_t pos = 0; pos < size && asked < 100;) {
        if (w.isStored(a, pos)) {
            pos = std::min(size, (pos / 4096 + 1) * 4096);
            continue;
        }
        push.afterRead(a, w.startOf(a), size, pos, kRead);
        ++asked;
        pos = std::min(size, pos + kRead);
        waitIdle(push);
    }
    // What the reader did not read itself was stored, and it asked for few of its 33 reads.
    EXPECT_GE(w.checkStored(a) + static_cast<std::uint64_t>(asked) * kRead, size);
    EXPECT_LE(asked, 6);
}

TEST(PushAhead, ReadsThatDoNotFollowEachOtherPushNothing)
{
    World w(4u << 20);
    const Ino a = w.add("A.BIN", 10, 1024 * kKiB, 100);
    PushAhead push(w.reader(), w.store(), w.tables(), smallLimits());
    for (const std::uint64_t off : {300 * kKiB, 700 * kKiB, 100 * kKiB, 900 * kKiB})
        push.afterRead(a, w.startOf(a), w.sizeOf(a), off, 16 * kKiB);
    waitIdle(push);
    EXPECT_TRUE(w.storedFiles().empty());
}

TEST(PushAhead, BeginningAFilePushesTheNextFilesInTableOrderAndInRecordOrder)
{
    World w(8u << 20);
    // Table order F0..F7 (with a folder among them); records laid out in another order.
    const std::vector<std::uint64_t> records = {500, 900, 200, 800, 100, 600, 300, 700};
    std::vector<Ino> f;
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            w.add("SUB", 3000, 2048, 400, true);
        const std::string name = "F" + std::to_string(i);
        f.push_back(w.add(name.c_str(), static_cast<std::uint32_t>(10 + i * 200), static_cast<std::uint32_t>(40 * kKiB + i),
                          records[static_cast<std::size_t>(i)]));
    }
    PushAhead push(w.reader(), w.store(), w.tables(), smallLimits());
    for (const TableEntry& te : w.table->entries)
        push.sawEntry(te.recordPos + PushAhead::kInoBase, kFolder);

    push.afterRead(f[0], w.startOf(f[0]), w.sizeOf(f[0]), 0, 32 * kKiB);
    waitIdle(push);
    // After F0 in the table: F1, (the folder), F2, F3. After F0's record (500): 600 F5, 700 F7,
    // 800 F3. Three files in each order, the folder passed over.
    const std::set<Ino> want = {f[0], f[1], f[2], f[3], f[5], f[7]};
    EXPECT_EQ(w.storedFiles(), want);
    for (const Ino ino : want) {
        if (ino != f[0]) {
            EXPECT_EQ(w.checkStored(ino), w.sizeOf(ino)) << ino;
        }
    }
    EXPECT_EQ(w.checkStored(f[0]), w.sizeOf(f[0]) - 32 * kKiB);

    // Reading a file whose folder the kernel never listed pushes only the file itself.
    World v(4u << 20);
    const Ino lone = v.add("LONE", 10, 200 * kKiB, 100);
    v.add("NEXT", 300, 20 * kKiB, 200);
    PushAhead alone(v.reader(), v.store(), v.tables(), smallLimits());
    alone.afterRead(lone, v.startOf(lone), v.sizeOf(lone), 0, 32 * kKiB);
    waitIdle(alone);
    EXPECT_EQ(v.storedFiles(), std::set<Ino>{lone});
}

TEST(PushAhead, BytesThatCannotBeReadWholeAreNeverStored)
{
    World w(2u << 20);
    // One file crosses a damaged stretch; one runs past the end of the disk.
    const Ino damaged = w.add("D.BIN", 10, 512 * kKiB, 100);
    const Ino past = w.add("P.BIN", 900, 512 * kKiB, 200);
    w.damagedFrom = w.startOf(damaged) + 200 * kKiB;
    w.damagedTo = w.damagedFrom + 10;
    PushAhead push(w.reader(), w.store(), w.tables(), smallLimits());
    for (const Ino ino : {damaged, past}) {
        for (std::uint64_t off = 0; off < w.sizeOf(ino); off += 32 * kKiB)
            push.afterRead(ino, w.startOf(ino), w.sizeOf(ino), off, 32 * kKiB);
    }
    waitIdle(push);
    w.checkStored(damaged);
    w.checkStored(past);
    // The chunk holding the damage stays unstored, those around it are there.
    EXPECT_FALSE(w.isStored(damaged, 200 * kKiB));
    EXPECT_TRUE(w.isStored(damaged, 180 * kKiB));
    EXPECT_TRUE(w.isStored(damaged, 260 * kKiB));
    // Nothing at or beyond the end of the disk.
    const std::uint64_t onDisk = w.disk.size() - w.startOf(past);
    EXPECT_FALSE(w.isStored(past, onDisk - 1));
    EXPECT_TRUE(w.isStored(past, 64 * kKiB));
}

TEST(PushAhead, StopDropsWhatIsQueuedAndLetsTheStoreUnderWayEnd)
{
    World w(8u << 20);
    const Ino a = w.add("A.BIN", 10, 4096 * kKiB, 100);
    // The kernel holds the first store.
    HeldStores held;
    PushAhead::Limits limits = smallLimits();
    limits.threads = 1;
    limits.maxQueued = 5;
    PushAhead push(w.reader(), held.store(), w.tables(), limits);
    push.afterRead(a, w.startOf(a), w.sizeOf(a), 0, 32 * kKiB);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!push.busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(push.busy());
    EXPECT_FALSE(push.idle());

    EXPECT_FALSE(push.stopAndSettle(std::chrono::milliseconds(50))) << "settled while a store is held";
    EXPECT_TRUE(push.busy()) << "the store under way is not cut";
    held.open();
    EXPECT_TRUE(push.stopAndSettle(std::chrono::seconds(10)));
    waitIdle(push);
    EXPECT_FALSE(push.busy());
    // A read after the stop begins nothing.
    push.afterRead(a, w.startOf(a), w.sizeOf(a), 64 * kKiB, 32 * kKiB);
    waitIdle(push);
    EXPECT_EQ(held.count(), 1);
}

TEST(PushAhead, NoMoreChunksWaitThanTheBoundAllows)
{
    World w(16u << 20);
    const Ino a = w.add("A.BIN", 10, 8192 * kKiB, 100);
    HeldStores held;
    PushAhead::Limits limits = smallLimits();
    limits.threads = 1;
    limits.maxQueued = 4;
    limits.firstWindow = limits.maxWindow = 4096 * kKiB;
    PushAhead push(w.reader(), held.store(), w.tables(), limits);
    // One window of 256 chunks: four wait, the rest is left for the reader's own reads.
    push.afterRead(a, w.startOf(a), w.sizeOf(a), 0, 32 * kKiB);
    held.open();
    waitIdle(push);
    EXPECT_EQ(held.count(), 4);
}

} // namespace
} // namespace zivu::cli
