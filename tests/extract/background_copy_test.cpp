// SPDX-License-Identifier: MIT
#include "extract/background_copy.h"

#include "image/image_file.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zivu {
namespace {

// Three chunks and a bit of pseudo-random bytes, read by the kernel copy from a file or
// through the source's own reads from memory.
class Source {
public:
    explicit Source(bool inMemory)
    {
        std::mt19937 gen(11);
        bytes_ = test::randomBytes(static_cast<int>(3 * kCopyChunk + 4321), gen);
        bytes_[0] = 0; // no container's magic
        if (inMemory) {
            file_ = ImageFile::fromBytes(std::vector<unsigned char>(bytes_.begin(), bytes_.end()), "source");
        } else {
            test::writeAll(dir_.filePath("source.iso"), bytes_);
            file_ = ImageFile::open(dir_.filePath("source.iso"));
        }
    }
    const ImageFile& file() const { return *file_; }
    std::uint64_t size() const { return static_cast<std::uint64_t>(bytes_.size()); }
    QByteArray slice(std::uint64_t pos, std::uint64_t size) const
    {
        return bytes_.mid(static_cast<qsizetype>(pos), static_cast<qsizetype>(size));
    }

private:
    QTemporaryDir dir_;
    QByteArray bytes_;
    std::shared_ptr<ImageFile> file_;
};

// The local file the copy writes, unnamed in a fresh folder.
class Output {
public:
    explicit Output(int flags = O_RDWR)
    {
        const QByteArray path = QFile::encodeName(dir_.path() + "/out");
        fd_ = ::open(path.constData(), O_CREAT | O_EXCL | O_CLOEXEC | O_RDWR, 0600);
        if (flags != O_RDWR) { // opened again as asked, the first descriptor closed
            ::close(fd_);
            fd_ = ::open(path.constData(), flags | O_CLOEXEC);
        }
        ::unlink(path.constData());
    }
    ~Output() { ::close(fd_); }
    int fd() const { return fd_; }
    QByteArray bytes() const
    {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return {};
        QByteArray all(static_cast<qsizetype>(st.st_size), '\0');
        const ssize_t got = ::pread(fd_, all.data(), static_cast<size_t>(all.size()), 0);
        all.resize(got < 0 ? 0 : static_cast<qsizetype>(got));
        return all;
    }
    void append(const QByteArray& head) const { ASSERT_EQ(::write(fd_, head.constData(), head.size()), head.size()); }

private:
    QTemporaryDir dir_;
    int fd_ = -1;
};

// Polls as the file step does, within a bound: the copy never hangs its owner.
bool waitFinished(const BackgroundCopy& copy)
{
    QElapsedTimer t;
    t.start();
    while (!copy.finished() && t.elapsed() < 20000)
        QThread::msleep(1);
    return copy.finished();
}

// Holds the copy's thread after its first chunk until the test lets it go.
struct Gate {
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
    void hold()
    {
        reached.store(true);
        QElapsedTimer t;
        t.start();
        while (!open.load() && t.elapsed() < 20000)
            QThread::msleep(1);
    }
    bool waitReached() const
    {
        QElapsedTimer t;
        t.start();
        while (!reached.load() && t.elapsed() < 20000)
            QThread::msleep(1);
        return reached.load();
    }
};

class BackgroundCopyOf : public ::testing::TestWithParam<bool> {};

// From the start and after a head the file holds already (a claimed file, a restart).
TEST_P(BackgroundCopyOf, WritesTheRangeAfterWhatTheFileHoldsAndReportsItReady)
{
    const Source src(GetParam());
    for (const std::uint64_t from : {std::uint64_t{0}, kCopyChunk + 5, src.size() - 1, src.size()}) {
        SCOPED_TRACE(from);
        Output out;
        out.append(src.slice(0, from));
        RangeCopier copier;
        std::atomic<bool> cancelled{false};
        std::vector<std::uint64_t> seen; // the watch runs on the copy's thread only
        BackgroundCopy copy(copier, src.file(), 0, src.size(), out.fd(), cancelled,
                            [&](std::uint64_t written, std::uint64_t size) {
                                EXPECT_EQ(size, src.size());
                                seen.push_back(written);
                            });
        copy.start(from);
        ASSERT_TRUE(waitFinished(copy));
        EXPECT_EQ(copy.join(), CopyOutcome::Done);
        EXPECT_EQ(copy.ready(), src.size());
        EXPECT_TRUE(out.bytes() == src.slice(0, src.size()));
        if (from < src.size()) {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), src.size());
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            EXPECT_GT(seen.front(), from);
        }
    }
}

// stop() and the run's cancel flag end the copy at its next chunk; what it wrote is ready,
// and a new start goes on from there to a whole file.
TEST_P(BackgroundCopyOf, StopMidwayEndsAtTheNextChunkAndARestartCompletesIt)
{
    const Source src(GetParam());
    for (const bool byCancel : {false, true}) {
        SCOPED_TRACE(byCancel ? "cancelled" : "stopped");
        Output out;
        RangeCopier copier;
        std::atomic<bool> cancelled{false};
        Gate gate;
        std::atomic<bool> held{false};
        BackgroundCopy copy(copier, src.file(), 0, src.size(), out.fd(), cancelled, [&](std::uint64_t, std::uint64_t) {
            if (!held.exchange(true))
                gate.hold();
        });
        copy.start(0);
        ASSERT_TRUE(gate.waitReached());
        EXPECT_FALSE(copy.finished());
        if (byCancel)
            cancelled.store(true);
        else
            copy.stop();
        gate.open.store(true);
        ASSERT_TRUE(waitFinished(copy));
        EXPECT_EQ(copy.join(), CopyOutcome::Stopped);
        const std::uint64_t ready = copy.ready();
        EXPECT_GT(ready, 0u);
        EXPECT_LT(ready, src.size());
        EXPECT_TRUE(out.bytes() == src.slice(0, ready));

        cancelled.store(false);
        copy.start(ready);
        ASSERT_TRUE(waitFinished(copy));
        EXPECT_EQ(copy.join(), CopyOutcome::Done);
        EXPECT_TRUE(out.bytes() == src.slice(0, src.size()));
    }
}

// A range that runs past the image's end: what is there is written, then SourceEnded.
TEST_P(BackgroundCopyOf, SourceEndingInsideTheRangeSaysSo)
{
    const Source src(GetParam());
    const std::uint64_t pos = src.size() - kCopyChunk - 100;
    Output out;
    RangeCopier copier;
    std::atomic<bool> cancelled{false};
    BackgroundCopy copy(copier, src.file(), pos, 2 * kCopyChunk, out.fd(), cancelled);
    copy.start(0);
    ASSERT_TRUE(waitFinished(copy));
    EXPECT_EQ(copy.join(), CopyOutcome::SourceEnded);
    EXPECT_EQ(copy.ready(), kCopyChunk + 100);
    EXPECT_TRUE(out.bytes() == src.slice(pos, kCopyChunk + 100));
}

// A write the file refuses reaches the owner as the copy's error; the copy can start again
// afterwards, as the file step does once the copy-ahead has freed room.
TEST_P(BackgroundCopyOf, WriteErrorIsRethrownByJoinWithItsErrno)
{
    const Source src(GetParam());
    Output out(O_RDONLY);
    RangeCopier copier;
    std::atomic<bool> cancelled{false};
    BackgroundCopy copy(copier, src.file(), 0, src.size(), out.fd(), cancelled);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        copy.start(0);
        ASSERT_TRUE(waitFinished(copy));
        try {
            copy.join();
            ADD_FAILURE() << "the refused write was not reported";
        } catch (const std::system_error& err) {
            EXPECT_EQ(err.code().value(), EBADF);
        }
        EXPECT_TRUE(out.bytes().isEmpty());
    }
}

// Destroyed while its thread is held mid-copy: it stops and joins, nothing runs on.
TEST_P(BackgroundCopyOf, DestructionStopsAndJoinsAThreadStillCopying)
{
    const Source src(GetParam());
    Output out;
    RangeCopier copier;
    std::atomic<bool> cancelled{false};
    Gate gate;
    std::atomic<int> chunks{0};
    std::thread opener;
    {
        BackgroundCopy copy(copier, src.file(), 0, src.size(), out.fd(), cancelled, [&](std::uint64_t, std::uint64_t) {
            if (chunks.fetch_add(1) == 0)
                gate.hold();
        });
        copy.start(0);
        ASSERT_TRUE(gate.waitReached());
        opener = std::thread([&] {
            QThread::msleep(50);
            gate.open.store(true);
        });
    }
    opener.join();
    EXPECT_TRUE(gate.open.load()); // the destructor waited for the held chunk to end
    EXPECT_EQ(chunks.load(), 1);   // and no chunk came after it
    EXPECT_LT(static_cast<std::uint64_t>(out.bytes().size()), src.size());
}

INSTANTIATE_TEST_SUITE_P(Sources, BackgroundCopyOf, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "ReadThroughTheSource" : "KernelCopyFromAFile";
                         });

} // namespace
} // namespace zivu
