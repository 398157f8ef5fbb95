// SPDX-License-Identifier: MIT
#include "cli/mount_table.h"
#include "tests/image/table_builder.h"
#include "tests/mount/mount_support.h"
#include "tests/support/test_support.h"
#include "text/message_table.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <memory>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using test::ImageBuilder;
using test::ProcessResult;

ProcessResult zivu(const QStringList& args)
{
    return test::runZivu(args, 120000);
}

ProcessResult run(const QString& program, const QStringList& args)
{
    return test::runProgram(program, args, {}, {}, 120000);
}

class MountTest : public ::testing::Test {
public:
    QString path(const QString& name) const { return work_.filePath(name); }
    QString folder(const QString& name) const
    {
        QDir().mkpath(path(name));
        return path(name);
    }

    // A tree a streaming reader goes through, packed: one large file, then forty smaller ones.
    QString streamImage()
    {
        std::mt19937 gen(5);
        const QString tree = folder(QStringLiteral("tree"));
        test::writeAll(tree + QStringLiteral("/big.bin"), test::randomBytes(40'000'000, gen));
        for (int i = 0; i < 40; ++i)
            test::writeAll(tree + QStringLiteral("/small/f%1.bin").arg(i), test::randomBytes(200'000 + i * 1000, gen));
        const QString image = path(QStringLiteral("stream.iso"));
        const ProcessResult pack = zivu({QStringLiteral("pack"), tree, image});
        EXPECT_EQ(pack.exitCode, 0) << pack.err.toStdString();
        return image;
    }

protected:
    QTemporaryDir work_;
};

// The FUSE connection's number behind a mount: the minor of its device.
QString connectionOf(const QByteArray& folder)
{
    return QString::fromLatin1(cli::zivuMountDevice(folder)).section(u':', 1);
}

// Whether this kernel ends a FUSE connection whose answer is late (Linux 6.14 and later).
bool kernelBoundsRequests()
{
    return QFile::exists(QStringLiteral("/proc/sys/fs/fuse/max_request_timeout"));
}

// One image in every source kind the engine reads: the converted ones from it.
struct SourceKind {
    const char* name;
    std::function<QString(MountTest&, const QString& plain)> make;
};

QString converted(const QString& plain, const QString& dst, const QStringList& extra = {})
{
    const ProcessResult r = zivu(QStringList{QStringLiteral("convert"), plain, dst} + extra);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return dst;
}

TEST_F(MountTest, EverySourceKindCopiesAsExtractWrites)
{
    // Each converted image is named after its fixture: "basic-split.1.iso" and so on.
    const auto named = [](const QString& plain, const char* suffix) {
        return QFileInfo(plain).completeBaseName() + QString::fromLatin1(suffix);
    };
    const SourceKind kinds[] = {
        {"plain", [](MountTest&, const QString& plain) { return plain; }},
        {"split",
         [&](MountTest& t, const QString& plain) {
             converted(plain, t.path(named(plain, "-split.iso")), {QStringLiteral("--split"), QStringLiteral("64K")});
             return t.path(named(plain, "-split.1.iso"));
         }},
        {"cci", [&](MountTest& t, const QString& plain) { return converted(plain, t.path(named(plain, ".cci"))); }},
        {"cso",
         [&](MountTest& t, const QString& plain) {
             converted(plain, t.path(named(plain, ".cso")));
             return t.path(named(plain, ".1.cso"));
         }},
    };
    for (const char* fixture : {"basic", "deep"}) {
        const QString plain = test::fixturePath(QString::fromLatin1(fixture) + ".iso");
        const test::Tree manifest = test::readManifest(test::fixturePath(QString::fromLatin1(fixture) + ".manifest"));
        for (const SourceKind& kind : kinds) {
            const QString tag = QString::fromLatin1(fixture) + u'-' + QString::fromLatin1(kind.name);
            SCOPED_TRACE(tag.toStdString());
            const QString image = kind.make(*this, plain);
            ASSERT_TRUE(QFile::exists(image)) << image.toStdString();
            const QString mnt = folder(tag + "-mnt");
            ZIVU_MOUNT_OR_SKIP(mount, image, mnt);

            EXPECT_EQ(test::diffTrees(manifest, test::readTree(mnt)), "");
            const QString copy = folder(tag + "-copy");
            const ProcessResult cp = run(QStringLiteral("cp"), {QStringLiteral("-r"), mnt + "/.", copy});
            EXPECT_EQ(cp.exitCode, 0) << cp.err.toStdString();
            const QString extracted = folder(tag + "-extract");
            const ProcessResult ex = zivu({QStringLiteral("extract"), image, QStringLiteral("-C"), extracted});
            ASSERT_EQ(ex.exitCode, 0) << ex.err.toStdString();
            const ProcessResult diff = run(QStringLiteral("diff"), {QStringLiteral("-r"), copy, extracted});
            EXPECT_EQ(diff.exitCode, 0) << diff.out.toStdString();
            EXPECT_TRUE(mount.unmount()) << mount.errors().toStdString();
        }
    }
}

// The FILETIME of the descriptor as seconds since 1970, read here from the bytes.
std::int64_t volumeSeconds(const QString& image)
{
    const QByteArray bytes = test::readAll(image).mid(65536 + 28, 8);
    std::uint64_t ticks = 0;
    for (int i = 7; i >= 0; --i)
        ticks = (ticks << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<std::int64_t>((ticks - 116444736000000000ull) / 10000000ull);
}

TEST_F(MountTest, ModesSizesTimesAndStatfsComeFromTheImage)
{
    const QString image = test::fixturePath(QStringLiteral("basic.iso"));
    const test::Tree manifest = test::readManifest(test::fixturePath(QStringLiteral("basic.manifest")));
    const QString mnt = folder(QStringLiteral("mnt"));
    ZIVU_MOUNT_OR_SKIP(mount, image, mnt);

    const std::int64_t when = volumeSeconds(image);
    ASSERT_GT(when, 946684800) << "the fixture's volume has a time after 2000";
    for (const auto& [rel, item] : manifest) {
        SCOPED_TRACE(rel.toStdString());
        struct stat st {};
        ASSERT_EQ(stat(QFile::encodeName(mnt + u'/' + QString::fromUtf8(rel)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode, item.isDir ? (S_IFDIR | 0555u) : (S_IFREG | 0444u));
        if (!item.isDir) {
            EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), item.size);
        }
        EXPECT_EQ(st.st_mtim.tv_sec, when);
        EXPECT_EQ(st.st_atim.tv_sec, when);
    }
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(QFile::encodeName(mnt).constData(), &vfs), 0);
    const auto imageBytes = static_cast<std::uint64_t>(QFileInfo(image).size());
    EXPECT_GE(vfs.f_blocks * vfs.f_frsize, imageBytes);
    EXPECT_LT(vfs.f_blocks * vfs.f_frsize, imageBytes + vfs.f_frsize);
    EXPECT_TRUE(vfs.f_flag & ST_RDONLY);

    // Nothing can be written or made.
    const QByteArray xbe = QFile::encodeName(mnt + QStringLiteral("/default.xbe"));
    errno = 0;
    EXPECT_EQ(open(xbe.constData(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(mkdir(QFile::encodeName(mnt + QStringLiteral("/new")).constData(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(mount.unmount());
}

// A table of root entries over a small image: sectors 40.. hold the files' bytes.
struct BuiltFile {
    std::string name;
    QByteArray bytes;
    std::uint32_t sector;
};

ImageBuilder imageOf(const std::vector<test::RawEntry>& root, const std::vector<BuiltFile>& files,
                     std::uint64_t sectors = 120)
{
    ImageBuilder b(sectors * 2048);
    b.descriptor(34, 2048).table(34, chainTable(root));
    for (const BuiltFile& f : files)
        b.put(static_cast<std::uint64_t>(f.sector) * 2048, f.bytes);
    return b;
}

TEST_F(MountTest, LookupsIgnoreCaseAndNamesShowAsStored)
{
    const QByteArray xbe = test::makeXbe(QStringLiteral("Case Game"));
    const QByteArray intro(3000, 'i');
    ImageBuilder b(120 * 2048);
    b.descriptor(34, 2048)
        .table(34, chainTable({file("DEFAULT.XBE", xbe.size(), 40), dir("Media", 50), file("twin.txt", 3, 60),
                               file("TWIN.TXT", 3, 61)}))
        .table(50, chainTable({file("Intro.WMV", intro.size(), 70)}))
        .put(40 * 2048, xbe)
        .put(70 * 2048, intro)
        .put(60 * 2048, "low")
        .put(61 * 2048, "UPP");
    const QString image = path(QStringLiteral("case.iso"));
    b.writeTo(image);
    const QString mnt = folder(QStringLiteral("mnt"));
    ZIVU_MOUNT_OR_SKIP(mount, image, mnt);

    EXPECT_EQ(QDir(mnt).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"DEFAULT.XBE", "Media", "TWIN.TXT", "twin.txt"}));
    struct Case {
        const char* path;
        QByteArray want;
    };
    const Case cases[] = {
        {"default.xbe", xbe},
        {"Default.Xbe", xbe},
        {"DEFAULT.XBE", xbe},
        {"media/intro.wmv", intro},
        {"MEDIA/INTRO.wmv", intro},
        // Of two names equal but for case, each exact one finds its own.
        {"twin.txt", "low"},
        {"TWIN.TXT", "UPP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(test::readAll(mnt + u'/' + QString::fromLatin1(c.path)), c.want);
    }
    struct stat st {};
    errno = 0;
    EXPECT_EQ(stat(QFile::encodeName(mnt + QStringLiteral("/media/missing")).constData(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(stat(QFile::encodeName(mnt + QStringLiteral("/default.xbe/x")).constData(), &st), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(mount.unmount());
}

TEST_F(MountTest, ADamagedExtentReadsAsEioNeverAsOtherBytes)
{
    const QByteArray good(2048, 'g');
    // The image ends after sector 79: one extent runs past it, one starts far beyond.
    const QString image = path(QStringLiteral("extents.iso"));
    imageOf({file("good.bin", 2048, 40), file("past.bin", 4096, 79), file("far.bin", 10, 100000)},
            {{"good.bin", good, 40}, {"past.bin", QByteArray(2048, 'p'), 79}}, 80)
        .writeTo(image);
    const QString mnt = folder(QStringLiteral("mnt"));
    ZIVU_MOUNT_OR_SKIP(mount, image, mnt);

    EXPECT_EQ(test::readAll(mnt + QStringLiteral("/good.bin")), good);
    for (const char* name : {"past.bin", "far.bin"}) {
        SCOPED_TRACE(name);
        const int fd = open(QFile::encodeName(mnt + u'/' + QString::fromLatin1(name)).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[8192];
        errno = 0;
        EXPECT_EQ(read(fd, buf, sizeof buf), -1);
        EXPECT_EQ(errno, EIO);
        close(fd);
    }
    // The mount goes on serving after the failures.
    EXPECT_EQ(test::readAll(mnt + QStringLiteral("/good.bin")), good);
    EXPECT_TRUE(mount.unmount());
}

TEST_F(MountTest, SeveralReadersAtOnceReadTheRightBytes)
{
    // Files of a few MiB, packed, then read as plain and as CSO by eight threads at once.
    std::mt19937 gen(23);
    const QString tree = folder(QStringLiteral("tree"));
    std::vector<QByteArray> contents;
    for (int i = 0; i < 6; ++i) {
        contents.push_back(test::randomBytes(1'000'000 + i * 517'123, gen));
        test::writeAll(tree + QStringLiteral("/d%1/file%2.bin").arg(i % 2).arg(i), contents.back());
    }
    const QString plain = path(QStringLiteral("many.iso"));
    const ProcessResult pack = zivu({QStringLiteral("pack"), tree, plain});
    ASSERT_EQ(pack.exitCode, 0) << pack.err.toStdString();
    converted(plain, path(QStringLiteral("many.cso")));

    for (const QString& image : {plain, path(QStringLiteral("many.1.cso"))}) {
        SCOPED_TRACE(image.toStdString());
        const QString mnt = folder(QFileInfo(image).fileName() + QStringLiteral("-mnt"));
        ZIVU_MOUNT_OR_SKIP(mount, image, mnt);
        std::atomic<int> wrong{0}, failed{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 8; ++t) {
            readers.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(t));
                for (int round = 0; round < 40; ++round) {
                    const int i = static_cast<int>(rng() % contents.size());
                    const QByteArray name = QFile::encodeName(mnt +
                                                              QStringLiteral("/d%1/file%2.bin").arg(i % 2).arg(i));
                    const int fd = open(name.constData(), O_RDONLY);
                    if (fd < 0) {
                        ++failed;
                        continue;
                    }
                    const QByteArray& want = contents[static_cast<std::size_t>(i)];
                    const auto off = static_cast<qsizetype>(rng() % static_cast<unsigned>(want.size()));
                    const auto len = std::min<qsizetype>(1 + rng() % 300'000, want.size() - off);
                    QByteArray got(len, '\0');
                    if (pread(fd, got.data(), static_cast<std::size_t>(len), off) != len)
                        ++failed;
                    else if (got != want.mid(off, len))
                        ++wrong;
                    close(fd);
                }
            });
        }
        for (std::thread& r : readers)
            r.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_TRUE(mount.unmount());
    }
}

TEST_F(MountTest, ADamagedTreeOrAnUnusableNameIsRefusedBeforeTheMount)
{
    struct Case {
        const char* name;
        std::vector<test::RawEntry> root;
        QByteArray wantText;
    };
    const MessageTable& m = MessageTable::builtIn();
    const Case cases[] = {
        // A folder whose table is the root's own: a loop.
        {"loop",
         {file("a.bin", 1, 40), dir("again", 34)},
         m.format(QStringLiteral("Str59"), {QStringLiteral("again"), m.MessageText(QStringLiteral("Str61"))}).toUtf8()},
        {"table past the end",
         {dir("far", 900000)},
         m.format(QStringLiteral("Str59"), {QStringLiteral("far"), m.MessageText(QStringLiteral("Str65"))}).toUtf8()},
        {"slash in a name",
         {file("a/b", 1, 40)},
         m.MessageText(QStringLiteral("Str121")).section(QStringLiteral("%1"), 0, 0).toUtf8()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString image = path(QString::fromLatin1(c.name).replace(u' ', u'_') + ".iso");
        imageOf(c.root, {}).writeTo(image);
        const QString mnt = folder(QStringLiteral("mnt"));
        const ProcessResult r = zivu({QStringLiteral("mount"), image, mnt, QStringLiteral("-f")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(c.wantText)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_FALSE(test::zivuMountedAt(QFile::encodeName(QFileInfo(mnt).canonicalFilePath())));
    }
}

// The zivu processes that serve a mount on the folder, by their command lines.
int servingProcesses(const QByteArray& folderArg)
{
    int n = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (!pid.front().isDigit())
            continue;
        // A process may end while it is looked at: its line is then simply gone.
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> argv = cmdline.readAll().split('\0');
        if (argv.size() > 3 && argv[1] == "mount" && argv.contains(folderArg))
            ++n;
    }
    return n;
}

TEST_F(MountTest, WithoutForegroundTheMountIsReadyWhenTheCommandReturns)
{
    if (const QString reason = test::fuseMissingReason(); !reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    const QString mnt = folder(QStringLiteral("mnt"));
    const QByteArray real = QFile::encodeName(QFileInfo(mnt).canonicalFilePath());
    const ProcessResult r = zivu({QStringLiteral("mount"), test::fixturePath(QStringLiteral("basic.iso")), mnt});
    if (r.exitCode == 1 && r.err.contains("FUSE"))
        GTEST_SKIP() << r.err.toStdString();
    // Whatever fails below, the mount does not outlive the test.
    const std::unique_ptr<const char, std::function<void(const char*)>> cleanup("", [&](const char*) {
        if (test::zivuMountedAt(real))
            umount2(real.constData(), MNT_DETACH);
    });
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    // At once: no wait between the command's end and the first read.
    ASSERT_TRUE(test::zivuMountedAt(real));
    EXPECT_EQ(test::readAll(mnt + QStringLiteral("/odd.bin")).size(), 5000);
    EXPECT_EQ(servingProcesses(QFile::encodeName(mnt)), 1);

    const ProcessResult u = zivu({QStringLiteral("umount"), mnt});
    EXPECT_EQ(u.exitCode, 0) << u.err.toStdString();
    EXPECT_FALSE(test::zivuMountedAt(real));
    QElapsedTimer clock;
    clock.start();
    while (servingProcesses(QFile::encodeName(mnt)) > 0 && clock.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_EQ(servingProcesses(QFile::encodeName(mnt)), 0) << "the background process ends with its mount";
}

TEST_F(MountTest, UmountLeavesAnythingButItsOwnMountsAlone)
{
    const MessageTable& m = MessageTable::builtIn();
    const QString plainFolder = folder(QStringLiteral("plain"));
    const ProcessResult r = zivu({QStringLiteral("umount"), plainFolder});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(m.format(QStringLiteral("Str664"), {plainFolder}).toUtf8())) << r.err.toStdString();
    // /proc is a mount, but not one of ours.
    const ProcessResult proc = zivu({QStringLiteral("umount"), QStringLiteral("/proc")});
    EXPECT_EQ(proc.exitCode, 1);
    EXPECT_TRUE(QFile::exists(QStringLiteral("/proc/self/status")));
    const ProcessResult missing = zivu({QStringLiteral("umount"), path(QStringLiteral("nowhere"))});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(zivu({QStringLiteral("umount")}).exitCode, 2);
    EXPECT_EQ(zivu({QStringLiteral("mount"), test::fixturePath(QStringLiteral("basic.iso"))}).exitCode, 2);
}

TEST(MountUsage, HelpAndBadUsage)
{
    for (const char* cmd : {"mount", "umount"}) {
        SCOPED_TRACE(cmd);
        const ProcessResult own = zivu({QString::fromLatin1(cmd), QStringLiteral("--help")});
        EXPECT_EQ(own.exitCode, 0);
        EXPECT_TRUE(own.out.startsWith(QByteArray("usage: zivu ") + cmd)) << own.out.toStdString();
        EXPECT_EQ(zivu({QStringLiteral("help"), QString::fromLatin1(cmd)}).out, own.out);
        EXPECT_TRUE(zivu({QStringLiteral("--help")}).out.contains(QByteArray("  ") + cmd + ' '));
    }
    EXPECT_TRUE(zivu({QStringLiteral("mount"), QStringLiteral("--help")}).out.contains("--foreground"));
    // A folder that is not there, or a file: refused before the image is read.
    const QString image = test::fixturePath(QStringLiteral("basic.iso"));
    for (const QString& where : {QStringLiteral("/nonexistent/zivu-mount"), image}) {
        const ProcessResult r = zivu({QStringLiteral("mount"), image, where, QStringLiteral("-f")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.startsWith("zivu mount: ")) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    }
    EXPECT_EQ(zivu({QStringLiteral("mount"), image, QStringLiteral("a"), QStringLiteral("b")}).exitCode, 2);
}

TEST_F(MountTest, ASignalInTheForegroundUnmountsCleanly)
{
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        const QString mnt = folder(QStringLiteral("mnt%1").arg(signo));
        ZIVU_MOUNT_OR_SKIP(mount, test::fixturePath(QStringLiteral("basic.iso")), mnt);
        ASSERT_EQ(::kill(static_cast<pid_t>(mount.process().processId()), signo), 0);
        ASSERT_TRUE(mount.waitEnded(10000));
        EXPECT_EQ(mount.exitCode(), 0) << mount.errors().toStdString();
        EXPECT_FALSE(test::zivuMountedAt(mount.folder()));
    }
}

// The mount fills the kernel's cache ahead of a reader from threads of its own; a signal that
// comes while they store must still end the mount, however far the reader got.
TEST_F(MountTest, ASignalWhileAReaderStreamsEndsTheMountWithoutAHang)
{
    const QString image = streamImage();
    ASSERT_FALSE(HasFailure());

    for (const int delayMs : {0, 20, 80}) {
        SCOPED_TRACE(delayMs);
        const QString mnt = folder(QStringLiteral("mnt%1").arg(delayMs));
        ZIVU_MOUNT_OR_SKIP(mount, image, mnt);
        // Reads until the mount is gone; every file at most once.
        std::atomic<bool> started{false};
        std::thread reader([&] {
            std::vector<QString> names = {mnt + QStringLiteral("/big.bin")};
            for (int i = 0; i < 40; ++i)
                names.push_back(mnt + QStringLiteral("/small/f%1.bin").arg(i));
            std::vector<char> buf(128 * 1024);
            for (const QString& name : names) {
                const int fd = open(QFile::encodeName(name).constData(), O_RDONLY);
                if (fd < 0)
                    return;
                started = true;
                while (read(fd, buf.data(), buf.size()) > 0) {
                }
                close(fd);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!started && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(::kill(static_cast<pid_t>(mount.process().processId()), SIGINT), 0);
        const bool ended = mount.waitEnded(20000);
        reader.join();
        ASSERT_TRUE(ended) << "the mount did not end within 20 s of the signal";
        EXPECT_EQ(mount.exitCode(), 0) << mount.errors().toStdString();
        EXPECT_FALSE(test::zivuMountedAt(mount.folder()));
    }
}

// A reader at a file's start finds the file further on already in the kernel's cache, well
// past what the kernel itself reads ahead (1 MiB); never where no time limit guards the stores.
TEST_F(MountTest, AReaderInOrderFindsWhatComesNextInTheCacheOnlyUnderATimeLimit)
{
    const QString image = streamImage();
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* what;
        QStringList options;
        bool ahead;
    } const cases[] = {
        {"by default", {}, kernelBoundsRequests()},
        {"with --timeout 0", {QStringLiteral("--timeout"), QStringLiteral("0")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString mnt = folder(QStringLiteral("mnt-%1").arg(c.options.isEmpty() ? 1 : 0));
        ZIVU_MOUNT_OR_SKIP(mount, image, mnt, c.options);
        const QByteArray name = QFile::encodeName(mnt + QStringLiteral("/big.bin"));
        const int fd = open(name.constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<char> buf(64 * 1024);
        ASSERT_EQ(read(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
        // Pages from 4 MiB on, as the cache holds them (mincore faults nothing in).
        constexpr std::size_t kFrom = 4u << 20, kLen = 4u << 20, kPage = 4096;
        void* map = mmap(nullptr, kFrom + kLen, PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        std::vector<unsigned char> resident((kFrom + kLen) / kPage);
        std::size_t ahead = 0;
        for (int tick = 0; tick < 50; ++tick) {
            ASSERT_EQ(mincore(map, kFrom + kLen, resident.data()), 0);
            ahead = 0;
            for (std::size_t p = kFrom / kPage; p < resident.size(); ++p)
                ahead += resident[p] & 1;
            if (ahead == kLen / kPage || !c.ahead)
                break;
            QThread::msleep(20);
        }
        munmap(map, kFrom + kLen);
        close(fd);
        if (c.ahead)
            EXPECT_EQ(ahead, kLen / kPage) << "pages 4-8 MiB into the file are not in the cache after a read of its start";
        else
            EXPECT_EQ(ahead, 0u) << "pages 4-8 MiB into the file are in the cache though nothing reads ahead";
        EXPECT_TRUE(mount.unmount()) << mount.errors().toStdString();
    }
}

// A kill -9 can come while a store of the mount waits in the kernel for a read that only the
// dead process would answer. The time limit frees it: the reader ends, the mount unmounts.
TEST_F(MountTest, AMountKilledWhileAReaderStreamsLetsTheReaderGo)
{
    const QString image = streamImage();
    ASSERT_FALSE(HasFailure());
    for (const int delayMs : {0, 5, 10, 20, 40, 80, 120, 200}) {
        SCOPED_TRACE(delayMs);
        const QString mnt = folder(QStringLiteral("mnt%1").arg(delayMs));
        ZIVU_MOUNT_OR_SKIP(mount, image, mnt, {QStringLiteral("--timeout"), QStringLiteral("1")});
        QProcess cp;
        cp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        cp.start(QStringLiteral("cp"), {QStringLiteral("-r"), mnt + QStringLiteral("/."), path(QStringLiteral("out%1").arg(delayMs))});
        ASSERT_TRUE(cp.waitForStarted(10000));
        QThread::msleep(static_cast<unsigned long>(delayMs));
        ASSERT_EQ(::kill(static_cast<pid_t>(mount.process().processId()), SIGKILL), 0);
        // The kernel looks at its limits every 15 s or so.
        const bool readerEnded = cp.waitForFinished(90000);
        const bool mountEnded = mount.waitEnded(30000);
        if (!readerEnded) {
            // Free the reader for the rest of the run (root can), then fail.
            QFile abort(QStringLiteral("/sys/fs/fuse/connections/%1/abort").arg(connectionOf(mount.folder())));
            if (abort.open(QIODevice::WriteOnly))
                abort.write("1");
            cp.waitForFinished(10000);
        }
        ASSERT_TRUE(readerEnded) << "the reader still waits 90 s after the mount was killed";
        EXPECT_TRUE(mountEnded);
        const ProcessResult r = zivu({QStringLiteral("umount"), mnt});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(test::zivuMountedAt(mount.folder()));
    }
}

// A stopped mount answers nothing; once the time limit has passed, its readers fail instead of
// waiting, and when it runs again it unmounts and says why.
TEST_F(MountTest, AStoppedMountFailsItsReadersOnceTheTimeLimitHasPassed)
{
    if (!kernelBoundsRequests())
        GTEST_SKIP() << "this kernel sets no time limits on FUSE requests (Linux 6.14 and later do)";
    const QString mnt = folder(QStringLiteral("mnt"));
    ZIVU_MOUNT_OR_SKIP(mount, test::fixturePath(QStringLiteral("basic.iso")), mnt,
                       {QStringLiteral("--timeout"), QStringLiteral("1")});
    const auto pid = static_cast<pid_t>(mount.process().processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    QProcess cat;
    cat.start(QStringLiteral("cat"), {mnt + QStringLiteral("/bonus/Default.xbe")});
    ASSERT_TRUE(cat.waitForStarted(10000));
    const bool catEnded = cat.waitForFinished(90000);
    ::kill(pid, SIGCONT);
    if (!catEnded) {
        cat.kill();
        cat.waitForFinished(10000);
    }
    ASSERT_TRUE(catEnded) << "the reader still waits 90 s after the mount stopped";
    EXPECT_NE(cat.exitCode(), 0);
    EXPECT_TRUE(cat.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(cat.readAllStandardError().contains("Software caused connection abort"));

    ASSERT_TRUE(mount.waitEnded(30000));
    EXPECT_EQ(mount.exitCode(), 1);
    const QString said = MessageTable::builtIn().format(QStringLiteral("Str669"), {mnt});
    EXPECT_TRUE(QString::fromUtf8(mount.errors()).contains(said)) << mount.errors().toStdString();
    EXPECT_FALSE(test::zivuMountedAt(mount.folder()));
}

TEST_F(MountTest, AMountWhoseProcessDiedStillUnmounts)
{
    const QString mnt = folder(QStringLiteral("mnt"));
    ZIVU_MOUNT_OR_SKIP(mount, test::fixturePath(QStringLiteral("basic.iso")), mnt);
    ASSERT_EQ(::kill(static_cast<pid_t>(mount.process().processId()), SIGKILL), 0);
    ASSERT_TRUE(mount.waitEnded(10000));
    // The folder answers nothing now, yet the mount is still in the table.
    struct stat st {};
    errno = 0;
    EXPECT_EQ(stat(mount.folder().constData(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_TRUE(test::zivuMountedAt(mount.folder()));
    const ProcessResult r = zivu({QStringLiteral("umount"), mnt + u'/'});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(test::zivuMountedAt(mount.folder()));
}

// A million entries: 1000 folders of 1000 empty files, read folder by folder.
TEST_F(MountTest, AMillionEntriesStayWithinTheMemoryBound)
{
    constexpr int kFolders = 1000, kFiles = 1000;
    constexpr std::uint32_t kTableBytes = 20480; // 1000 entries of 20 bytes
    constexpr std::uint32_t kFirst = 34 + kTableBytes / 2048;
    std::vector<test::RawEntry> root;
    for (int d = 0; d < kFolders; ++d)
        root.push_back(dir(QStringLiteral("d%1").arg(d, 4, 10, QLatin1Char('0')).toStdString(),
                           kFirst + static_cast<std::uint32_t>(d) * (kTableBytes / 2048), kTableBytes));
    std::vector<test::RawEntry> files;
    for (int f = 0; f < kFiles; ++f)
        files.push_back(file(QStringLiteral("f%1").arg(f, 4, 10, QLatin1Char('0')).toStdString(), 0, 0));
    const test::RawTable folderTable = chainTable(files, kTableBytes);
    ImageBuilder b((kFirst + kFolders * (kTableBytes / 2048) + 1) * 2048ull);
    b.descriptor(34, kTableBytes).table(34, chainTable(root, kTableBytes));
    for (int d = 0; d < kFolders; ++d)
        b.table(kFirst + static_cast<std::uint32_t>(d) * (kTableBytes / 2048), folderTable);
    const QString image = path(QStringLiteral("million.iso"));
    b.writeTo(image);

    const QString mnt = folder(QStringLiteral("mnt"));
    ZIVU_MOUNT_OR_SKIP(mount, image, mnt);
    std::int64_t seen = 0;
    for (int d = 0; d < kFolders; d += 1)
        seen += QDir(mnt + QStringLiteral("/d%1").arg(d, 4, 10, QLatin1Char('0')))
                    .entryList(QDir::Files | QDir::NoDotAndDotDot)
                    .size();
    EXPECT_EQ(seen, std::int64_t{kFolders} * kFiles);
    // The resident peak of the serving process, scan included.
    const QByteArray status = test::readAll(QStringLiteral("/proc/%1/status").arg(mount.process().processId()));
    const qsizetype at = status.indexOf("VmHWM:");
    ASSERT_GE(at, 0);
    const qint64 peakKb = status.mid(at + 6, status.indexOf('\n', at) - at - 6).trimmed().split(' ')[0].toLongLong();
    EXPECT_GT(peakKb, 0);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow memory and freed-block quarantine are no measure of ours.
    EXPECT_LT(peakKb, 64 * 1024) << peakKb << " KiB";
#endif
    RecordProperty("peak_kib", static_cast<int>(peakKb));
    EXPECT_TRUE(mount.unmount());
}

} // namespace
} // namespace zivu
