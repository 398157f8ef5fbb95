// SPDX-License-Identifier: MIT
#include "extract/file_copy.h"
#include "extract/file_prefetch.h"

#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {
namespace {

// A source of 5 MiB + 777 bytes of pseudo-random data: any misplaced byte shows.
class Source {
public:
    Source()
    {
        std::mt19937 gen(7);
        bytes_.resize((5 << 20) + 777);
        for (auto& b : bytes_)
            b = static_cast<char>(gen());
        test::writeAll(path(), bytes_);
        fd_ = ::open(QFile::encodeName(path()).constData(), O_RDONLY | O_CLOEXEC);
    }
    ~Source() { ::close(fd_); }
    QString path() const { return dir_.filePath("source.bin"); }
    int fd() const { return fd_; }
    QByteArray slice(std::uint64_t pos, std::uint64_t size) const
    {
        return bytes_.mid(static_cast<qsizetype>(pos), static_cast<qsizetype>(size));
    }
    std::uint64_t size() const { return static_cast<std::uint64_t>(bytes_.size()); }

private:
    QTemporaryDir dir_;
    QByteArray bytes_;
    int fd_ = -1;
};

// What a claimed file holds: its descriptor is positioned at its end.
std::uint64_t holds(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

QByteArray pathOf(const QTemporaryDir& dir, const char* name)
{
    return QFile::encodeName(dir.filePath(name));
}

// A folder held open, as the run holds the folders it is in.
class OpenFolder {
public:
    explicit OpenFolder(const QString& path)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {}
    ~OpenFolder() { ::close(fd_); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// ---------------------------------------------------------------- RangeCopier

TEST(RangeCopier, CopiesAnyRangeWholeFromAlignedAndMidPageStarts)
{
    const Source src;
    QTemporaryDir out;
    RangeCopier copier;
    struct Case {
        std::uint64_t pos, size;
    };
    int k = 0;
    for (const Case c : {Case{0, 4096}, Case{2048, 1}, Case{2048, kCopyChunk + 5}, Case{4096, 3 * 4096 + 1},
                         Case{6144, (5 << 20) + 777 - 6144}, Case{1000, 0}}) {
        SCOPED_TRACE(c.pos);
        const QString file = out.filePath(QString::number(k++));
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(copier.copy(src.fd(), c.pos, c.size, fd, [] { return false; }), CopyOutcome::Done);
        ::close(fd);
        EXPECT_EQ(test::readAll(file), src.slice(c.pos, c.size));
    }
}

TEST(RangeCopier, StopIsSeenBeforeEveryChunkAndAfterTheLast)
{
    const Source src;
    QTemporaryDir out;
    RangeCopier copier;
    const std::uint64_t size = kCopyChunk + 100; // two chunks
    struct Case {
        int stopAtCall; // 1: before the first chunk, 3: after the last
        std::uint64_t written;
    };
    for (const Case c : {Case{1, 0}, Case{2, kCopyChunk}, Case{3, size}}) {
        SCOPED_TRACE(c.stopAtCall);
        const QString file = out.filePath(QString::number(c.stopAtCall));
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        int calls = 0;
        EXPECT_EQ(copier.copy(src.fd(), 0, size, fd, [&] { return ++calls == c.stopAtCall; }), CopyOutcome::Stopped);
        ::close(fd);
        EXPECT_EQ(test::readAll(file), src.slice(0, c.written));
    }
}

TEST(RangeCopier, WrittenCountRisesAfterEveryChunkAndEndsAtTheLength)
{
    const Source src;
    QTemporaryDir out;
    RangeCopier copier;
    struct Case {
        std::uint64_t pos, size; // kernel copy from a page start, the buffer from mid-page
    };
    for (const Case c : {Case{0, src.size()}, Case{2048, src.size() - 2048}}) {
        SCOPED_TRACE(c.pos);
        const QString file = out.filePath(QString::number(c.pos));
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<std::uint64_t> counts;
        EXPECT_EQ(copier.copy(src.fd(), c.pos, c.size, fd, {}, [&](std::uint64_t n) { counts.push_back(n); }),
                  CopyOutcome::Done);
        ::close(fd);
        EXPECT_EQ(test::readAll(file), src.slice(c.pos, c.size));
        ASSERT_GE(counts.size(), 2u) << "a copy of two chunks shows the first";
        EXPECT_LE(counts.front(), kCopyChunk);
        for (std::size_t i = 1; i < counts.size(); ++i)
            EXPECT_LT(counts[i - 1], counts[i]);
        EXPECT_EQ(counts.back(), c.size);
    }
}

TEST(RangeCopier, SourceThatEndsEarlyIsReported)
{
    const Source src;
    QTemporaryDir out;
    RangeCopier copier;
    const int fd = ::open(pathOf(out, "f").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(copier.copy(src.fd(), src.size() - 10, 4096, fd, {}), CopyOutcome::SourceEnded);
    ::close(fd);
    EXPECT_EQ(test::readAll(out.filePath("f")), src.slice(src.size() - 10, 10));
}

// ---------------------------------------------------------------- FilePrefetch

// Entries as a run plans them: an empty one, mid-page starts, one past the source's end.
std::vector<FileSpan> plan(const Source& src)
{
    return {{2048, (1 << 20) + 5}, {0, 0}, {12288, 100}, {(1 << 20) + 2048, (3 << 19) + 1}, {src.size() - 10, 4096}};
}

QStringList namesIn(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The plan above, started after entry 0 and run until the thread has nothing left to do.
class PrefetchedPlan : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefetch.setPlan(files, src.fd(), outFd.fd());
        prefetch.startAfter(0);
        prefetch.waitIdle();
    }
    const Source src;
    QTemporaryDir out;
    OpenFolder outFd{out.path()};
    const std::vector<FileSpan> files = plan(src);
    FilePrefetch prefetch;
};

TEST_F(PrefetchedPlan, ClaimedFilesHoldTheirBytesAndNothingShowsBeforeTheClaim)
{
    EXPECT_TRUE(namesIn(out).isEmpty()) << "unnamed until claimed";
    EXPECT_EQ(prefetch.heldBytes(), files[2].size + files[3].size) << "after entry 0; entry 4 runs past the end";

    for (const std::size_t i : {std::size_t(2), std::size_t(3)}) {
        SCOPED_TRACE(i);
        const QByteArray path = pathOf(out, i == 2 ? "two" : "three");
        const int fd = prefetch.claim(i, files[i].pos, files[i].size, outFd.fd(), i == 2 ? "two" : "three");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(holds(fd), files[i].size);
        ::close(fd);
        EXPECT_EQ(test::readAll(QFile::decodeName(path)), src.slice(files[i].pos, files[i].size));
    }
    EXPECT_EQ(prefetch.claim(4, files[4].pos, files[4].size, outFd.fd(), "four"), -1)
        << "a range past the source's end is left to the file step";
    EXPECT_EQ(namesIn(out), (QStringList{"three", "two"}));
}

// A resume tells the copy-ahead which entries the console has: one not copied yet is never
// copied, one copied already is dropped, and neither can be claimed.
TEST(FilePrefetch, SkippedEntriesAreNeverCopiedOrAreDropped)
{
    const Source src;
    QTemporaryDir out;
    const OpenFolder outFd(out.path());
    const std::vector<FileSpan> files = plan(src);
    FilePrefetch prefetch;
    prefetch.setPlan(files, src.fd(), outFd.fd());
    prefetch.skip(2); // before the thread may copy anything
    prefetch.startAfter(0);
    prefetch.waitIdle();
    EXPECT_EQ(prefetch.heldBytes(), files[3].size) << "entry 2 was never copied";
    prefetch.skip(3); // copied already
    EXPECT_EQ(prefetch.heldBytes(), 0u) << "entry 3's copy is dropped at once";
    prefetch.skip(99); // past the plan: nothing happens
    for (const std::size_t i : {std::size_t(2), std::size_t(3)}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(prefetch.claim(i, files[i].pos, files[i].size, outFd.fd(), "x"), -1);
    }
    EXPECT_TRUE(namesIn(out).isEmpty());
}

TEST(FilePrefetch, WindowBoundsWhatIsHeldAndTheStepFinishesAPartialFile)
{
    const Source src;
    QTemporaryDir out;
    const std::vector<FileSpan> files = plan(src);
    const std::uint64_t window = files[0].size + 50;
    std::vector<FileSpan> all = files;
    all.insert(all.begin(), FileSpan{0, 1}); // entry 0 is the step's own
    FilePrefetch fromStart(window);
    const OpenFolder outFd(out.path());
    fromStart.setPlan(all, src.fd(), outFd.fd());
    fromStart.startAfter(0);
    fromStart.waitIdle();
    EXPECT_EQ(fromStart.heldBytes(), window) << "entry 1 whole, 50 bytes of entry 3";

    int fd = fromStart.claim(1, all[1].pos, all[1].size, outFd.fd(), "one");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(holds(fd), all[1].size);
    ::close(fd);
    fromStart.waitIdle(); // the window has room again: entry 3 goes on

    fd = fromStart.claim(3, all[3].pos, all[3].size, outFd.fd(), "three");
    ASSERT_GE(fd, 0);
    const std::uint64_t copied = holds(fd);
    EXPECT_GT(copied, 0u);
    EXPECT_LE(copied, all[3].size);
    // What the file step does with a partial file: copies the rest after it.
    RangeCopier copier;
    EXPECT_EQ(copier.copy(src.fd(), all[3].pos + copied, all[3].size - copied, fd, {}), CopyOutcome::Done);
    ::close(fd);
    EXPECT_EQ(test::readAll(out.filePath("three")), src.slice(all[3].pos, all[3].size));
}

TEST_F(PrefetchedPlan, RefusedClaimsLeaveOldFilesAloneAndLaterEntriesClaimable)
{
    test::writeAll(out.filePath("old"), "from an earlier run");
    struct Case {
        const char* name;
        std::size_t index;
        std::uint64_t pos, size;
        const char* path;
    };
    for (const Case c :
         {Case{"NameTaken", 2, files[2].pos, files[2].size, "old"},
          Case{"OtherRange", 3, files[3].pos + 2048, files[3].size, "x"}, Case{"NotPlanned", 9, 0, 10, "y"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prefetch.claim(c.index, c.pos, c.size, outFd.fd(), c.path), -1);
    }
    EXPECT_EQ(test::readAll(out.filePath("old")), "from an earlier run");
    EXPECT_EQ(namesIn(out), QStringList{"old"});
    EXPECT_EQ(prefetch.heldBytes(), 0u) << "refused and passed entries are dropped";
}

// The run hands over each folder it leaves, the deepest first; a folder that still holds
// anything stays.
TEST_F(PrefetchedPlan, FoldersGoInTheOrderGivenAndOnlyWhenEmpty)
{
    for (const bool atDropAll : {false, true}) {
        SCOPED_TRACE(atDropAll ? "AtDropAll" : "ByTheThread");
        ASSERT_TRUE(QDir(out.path()).mkpath("a/b/c"));
        ASSERT_TRUE(QDir(out.path()).mkpath("full"));
        test::writeAll(out.filePath("full/kept.txt"), "not uploaded");
        struct Folder {
            const char* parent;
            const char* name;
        };
        for (const Folder f : {Folder{"a/b", "c"}, Folder{"a", "b"}, Folder{".", "a"}, Folder{".", "full"}}) {
            const OpenFolder parent(out.filePath(f.parent));
            const OpenFolder self(out.filePath(QString(f.parent) + "/" + f.name));
            prefetch.removeFolder(parent.fd(), f.name, self.fd());
        }
        if (atDropAll)
            prefetch.dropAll();
        else
            prefetch.waitIdle();
        EXPECT_EQ(namesIn(out), QStringList{"full"});
        EXPECT_EQ(test::readAll(out.filePath("full/kept.txt")), "not uploaded");
        QDir(out.filePath("full")).removeRecursively();
    }
}

// A claim names the file in the folder it is given, whatever folder the plan made it in;
// a folder the run no longer has at that name is not removed.
TEST_F(PrefetchedPlan, ClaimsAndRemovalsGoByTheFoldersDescriptors)
{
    ASSERT_TRUE(QDir(out.path()).mkpath("sub/gone"));
    {
        const OpenFolder sub(out.filePath("sub"));
        const int fd = prefetch.claim(2, files[2].pos, files[2].size, sub.fd(), ".two.part");
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(test::readAll(out.filePath("sub/.two.part")), src.slice(files[2].pos, files[2].size));

        const OpenFolder old(out.filePath("sub/gone"));
        ASSERT_TRUE(QDir(out.path()).rmdir("sub/gone"));
        ASSERT_TRUE(QDir(out.path()).mkdir("sub/gone")); // another folder at the name
        prefetch.removeFolder(sub.fd(), "gone", old.fd());
    }
    prefetch.waitIdle();
    EXPECT_EQ(namesIn(out), QStringList{"sub"});
    EXPECT_EQ(QDir(out.filePath("sub")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{".two.part", "gone"}));
}

TEST(FilePrefetch, DroppedAndReleasedFilesLeaveNoDescriptorOpen)
{
    const Source src;
    QTemporaryDir out;
    const int before = test::openDescriptorCount();
    {
        FilePrefetch prefetch;
        const OpenFolder outFd(out.path());
        prefetch.setPlan(plan(src), src.fd(), outFd.fd());
        prefetch.startAfter(0);
        for (int i = 0; i < 3; ++i) {
            const int fd = ::open(QFile::encodeName(src.path()).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            prefetch.release(fd);
        }
        prefetch.waitIdle();
        EXPECT_EQ(test::openDescriptorCount(), before + 4)
            << "the folder, the prefetch's copy of it, two prefetched files";
        prefetch.dropAll();
        EXPECT_EQ(test::openDescriptorCount(), before + 2);
        prefetch.startAfter(0);
    } // destroyed while it may still copy
    EXPECT_EQ(test::openDescriptorCount(), before);
    EXPECT_TRUE(namesIn(out).isEmpty());
}

// The run's own pattern, step after step, while the thread copies ahead in a small window:
// whatever a claim finds (whole, partial or nothing), every file ends up exact.
TEST(FilePrefetch, StepsRacingTheThreadGetEveryFileExact)
{
    const Source src;
    QTemporaryDir out;
    std::mt19937 gen(11);
    std::vector<FileSpan> files;
    for (int i = 0; i < 300; ++i) {
        const std::uint64_t size = gen() % 5 == 0 ? 0 : gen() % (300 * 1024);
        files.push_back({(gen() % ((src.size() - size) / 2048)) * 2048, size});
    }
    FilePrefetch prefetch(1 << 20);
    const OpenFolder outFd(out.path());
    prefetch.setPlan(files, src.fd(), outFd.fd());
    RangeCopier copier;
    int claimed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const QByteArray path = pathOf(out, "f");
        int fd = prefetch.claim(i, files[i].pos, files[i].size, outFd.fd(), "f");
        if (fd >= 0)
            ++claimed;
        else
            fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::uint64_t copied = holds(fd);
        ASSERT_EQ(copier.copy(src.fd(), files[i].pos + copied, files[i].size - copied, fd, {}), CopyOutcome::Done);
        ::close(fd);
        prefetch.startAfter(i);
        ASSERT_EQ(test::readAll(QFile::decodeName(path)), src.slice(files[i].pos, files[i].size)) << "entry " << i;
        const int keep = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        ::unlink(path.constData());
        prefetch.release(keep);
    }
    EXPECT_GT(claimed, 0) << "the thread got ahead at least once";
    prefetch.dropAll();
    EXPECT_TRUE(namesIn(out).isEmpty());
}

} // namespace
} // namespace zivu
