// SPDX-License-Identifier: MIT
// zivu pack and zivu convert stopped mid-way by a signal, as real processes: the output
// folder must hold afterwards exactly what it held before. A caught signal ends the write
// cleanly with 128 + its number; SIGKILL cannot be caught, and leaves nothing only because
// the files being written have no name yet.

#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace zivu {
namespace {

// Every name in a folder, hidden ones too, with its size.
QStringList listing(const QString& dir)
{
    QStringList out;
    const QDir d(dir);
    for (const QFileInfo& i :
         d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name))
        out << QStringLiteral("%1 %2").arg(i.fileName()).arg(i.size());
    return out;
}

// How many descriptors of the process point at a file in dir, named or not (an unnamed
// file shows as "dir/#inode (deleted)").
int descriptorsInto(qint64 pid, const QString& dir)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    int n = 0;
    for (const QString& fd : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        char target[4096];
        const ssize_t len = ::readlink(QFile::encodeName(fds + '/' + fd).constData(), target, sizeof target - 1);
        if (len > 0 && QFile::decodeName(QByteArray(target, static_cast<int>(len))).startsWith(dir + '/'))
            ++n;
    }
    return n;
}

bool unnamedFilesWork(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Shared by every case, made once: a tree with enough real data that a plain pack is still
// copying when the signal comes, and an image of 2 GB of zero sectors (sparse, made in no
// time) that a compressing convert takes a while over.
class WriteSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        const QString tree = dir_->filePath("tree");
        QByteArray data(192 << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (qsizetype i = 0; i + 8 <= data.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(data.data() + i, &x, 8);
        }
        test::writeAll(tree + "/data/big.bin", data);
        test::writeAll(tree + "/default.xbe", test::makeXbe("Signals"));
        const std::uint32_t size = 2000u * 1000u * 1000u;
        test::ImageBuilder b(100ull * 2048 + size);
        b.descriptor(33, 2048).table(33, test::chainTable({test::file("zeros.bin", size, 100)}));
        b.writeTo(dir_->filePath("zeros.iso"));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static QString tree() { return dir_->filePath("tree"); }
    static QString zeros() { return dir_->filePath("zeros.iso"); }

    static QTemporaryDir* dir_;
};

QTemporaryDir* WriteSignals::dir_ = nullptr;

struct Case {
    const char* what;
    std::function<QStringList(const QString& out)> args;
    int busyDescriptors; // 1: the first file being written; 2: a compressed piece beside the packed one
    int signo;
    bool olderImage = false; // out/game.iso exists before and must stay as it was
};

TEST_F(WriteSignals, LeaveTheOutputFolderAsItWas)
{
    const auto pack = [](const char* name, QStringList extra = {}) {
        return [=](const QString& out) { return QStringList{"pack", tree(), out + '/' + name} + extra; };
    };
    const auto convert = [](const char* name, QStringList extra = {}) {
        return [=](const QString& out) { return QStringList{"convert", zeros(), out + '/' + name} + extra; };
    };
    const Case cases[] = {
        {"pack, SIGINT while it copies", pack("game.iso"), 1, SIGINT},
        {"pack over an older image, SIGTERM", pack("game.iso"), 1, SIGTERM, true},
        {"pack --format cci, SIGHUP while it packs", pack("game.cci"), 1, SIGHUP},
        {"pack --format cso, SIGINT while it compresses", pack("game.img", {"--format", "cso"}), 2, SIGINT},
        {"convert to CCI, SIGTERM", convert("game.cci"), 1, SIGTERM},
        // The first CSO piece holds the whole index, 4 MB here.
        {"convert to split CSO, SIGHUP", convert("game.cso", {"--split", "16M"}), 1, SIGHUP},
        {"convert --rewrite, SIGINT while it lays out", convert("game.cci", {"--rewrite"}), 1, SIGINT},
        {"pack, SIGKILL while it copies", pack("game.iso"), 1, SIGKILL},
        {"pack over an older image, SIGKILL", pack("game.iso"), 1, SIGKILL, true},
        {"pack --format cci, SIGKILL while it compresses", pack("game.cci"), 2, SIGKILL},
        {"convert to CCI, SIGKILL", convert("game.cci"), 1, SIGKILL},
        {"convert --rewrite, SIGKILL while it compresses", convert("game.cso", {"--rewrite"}), 2, SIGKILL},
    };
    int notTried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString out = dir.filePath("out");
        ASSERT_TRUE(QDir().mkpath(out));
        if (c.signo == SIGKILL && !unnamedFilesWork(out)) {
            ++notTried; // a kill leaves the hidden file such a file system needs
            continue;
        }
        if (c.olderImage)
            test::writeAll(out + "/game.iso", "older image");
        const QStringList before = listing(out);

        QProcess p;
        p.start(test::binaryPath("zivu"), c.args(out));
        ASSERT_TRUE(p.waitForStarted(5000));
        QElapsedTimer t;
        t.start();
        bool busy = false;
        while (t.elapsed() < 20000 && p.state() == QProcess::Running) {
            if (descriptorsInto(p.processId(), out) >= c.busyDescriptors) {
                busy = true;
                break;
            }
            QThread::usleep(500);
        }
        ASSERT_TRUE(busy) << "it ended before it was caught mid-way: " << p.readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(p.processId()), c.signo);
        QElapsedTimer sent;
        sent.start();
        ASSERT_TRUE(p.waitForFinished(20000));
        const QByteArray err = p.readAllStandardError();
        if (c.signo == SIGKILL) {
            EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
        } else {
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "the signal was handled, not fatal";
            EXPECT_EQ(p.exitCode(), 128 + c.signo) << err.toStdString();
            EXPECT_TRUE(err.contains("interrupted (SIG")) << err.toStdString();
            EXPECT_LT(sent.elapsed(), 5000) << "the write stops between its steps";
            EXPECT_EQ(p.readAllStandardOutput(), QByteArray()) << "no success reported";
        }
        EXPECT_EQ(listing(out), before) << "nothing left, nothing replaced: " << listing(out).join(" | ").toStdString();
        if (c.olderImage) {
            EXPECT_EQ(test::readAll(out + "/game.iso"), QByteArray("older image"));
        }
    }
    if (notTried > 0)
        GTEST_SKIP() << notTried << " SIGKILL cases need a file system with unnamed files (O_TMPFILE)";
}

// The same commands left alone end with their image and nothing else beside it: the
// unnamed files are named at the end, over an older image too.
TEST_F(WriteSignals, UndisturbedTheyLeaveOnlyTheImage)
{
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    ASSERT_TRUE(QDir().mkpath(out));
    test::writeAll(out + "/game.iso", "older image");
    const test::ProcessResult packed = test::runZivu({"pack", tree(), out + "/game.iso"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err.toStdString();
    const test::ProcessResult rewritten = test::runZivu(
        {"convert", out + "/game.iso", out + "/again.cci", "--rewrite"});
    ASSERT_EQ(rewritten.exitCode, 0) << rewritten.err.toStdString();
    const test::ProcessResult compressed = test::runZivu({"pack", tree(), out + "/game.cso"});
    ASSERT_EQ(compressed.exitCode, 0) << compressed.err.toStdString();
    const QStringList names = QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    // A CSO is named as the console's compressor names it, NAME.1.cso, also when alone.
    EXPECT_EQ(names, QStringList({"again.cci", "game.1.cso", "game.iso"}));
    for (const QString& image : names) {
        SCOPED_TRACE(image.toStdString());
        const QString to = dir.filePath("x-" + image);
        const test::ProcessResult r = test::runZivu({"extract", out + '/' + image, "-C", to, "--quiet"});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(test::diffTrees(test::readTree(tree()), test::readTree(to)), "");
    }
}

} // namespace
} // namespace zivu
