// SPDX-License-Identifier: MIT
// Uploads to the FTP server of a real console dashboard (LithiumX's, built for Linux): a FEAT
// whose first line has no hyphen, 521 for a folder that exists, listings without dot names,
// one command taken per segment, fixed passive ports, a cut transfer answered 226.
#include "image/image_writer.h"
#include "text/message_table.h"
#include "extract/ftp_client.h"
#include "tests/support/dashboard_ftpd.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivu {
namespace {

const QString kName42 = QStringLiteral("A_name_of_forty_two_characters_exactly_42");

// A tree with what consoles treat differently: names that begin with a dot (a folder and a
// file), names of 42 characters, empty files, nested folders, a file over 32 MiB.
class DashboardImage {
public:
    DashboardImage()
    {
        std::mt19937 gen(17);
        const auto put = [&](const QString& path, int size) {
            test::writeAll(tree(path), test::randomBytes(size, gen));
        };
        put("default.xbe", 8192);
        put(".cfg", 17);
        put(".hidden/inside.bin", 3000);
        put(".hidden/.deeper/x.dat", 0);
        put("empty.dat", 0);
        put(kName42, 4242);
        put(kName42.left(40) + "/" + kName42, 1000);
        for (int i = 0; i < 30; ++i)
            put(QStringLiteral("media/m%1.bin").arg(i), 1000 + i * 977);
        put("media/sub/deep/d.bin", 90000);
        put("media/sub/deep/nothing.dat", 0);
        put("big/video.xmv", 33 * 1024 * 1024 + 1234);
        packImage(tree(""), image());
        // Read (and hashed) once: every test compares the console's folder with it.
        want_ = test::readTree(tree(""));
        for (const auto& [path, item] : want_) {
            files_ += item.isDir ? 0 : 1;
            bytes_ += item.isDir ? 0 : item.size;
        }
    }
    QString tree(const QString& path) const { return dir_.filePath("tree/" + path); }
    QString image() const { return dir_.filePath("image.iso"); }
    const test::Tree& want() const { return want_; }
    qsizetype files() const { return files_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    QTemporaryDir dir_;
    test::Tree want_;
    qsizetype files_ = 0;
    std::uint64_t bytes_ = 0;
};

const DashboardImage& sharedImage()
{
    static const DashboardImage image;
    return image;
}

// The commands the server took (its log: "[n] Incomming: VERB ARG").
QList<QByteArray> commandsIn(const QString& log)
{
    QList<QByteArray> out;
    for (const QByteArray& line : test::readAll(log).split('\n')) {
        const qsizetype at = line.indexOf("Incomming: ");
        if (at >= 0)
            out << line.mid(at + 11).trimmed();
    }
    return out;
}

qsizetype countOf(const QList<QByteArray>& commands, const QByteArray& verb)
{
    qsizetype n = 0;
    for (const QByteArray& c : commands)
        n += c == verb || c.startsWith(verb + ' ') ? 1 : 0;
    return n;
}

struct Mode {
    const char* name;
    bool passive;
    bool rawSegments;
};

void PrintTo(const Mode& m, std::ostream* os)
{
    *os << m.name;
}

class Dashboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString why = test::DashboardFtpd::unavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(QDir(root_.path()).mkpath("E/Games"));
    }
    void startServer(bool raw, quint16 port = 0)
    {
        ASSERT_NE(server_.start(root_.path(), log(), raw, port), 0) << "the dashboard's server did not start";
    }
    QString log() const { return work_.filePath("server.log"); }
    QString game(const QString& name = "G") const { return root_.filePath("E/Games/" + name); }
    QStringList args(quint16 port, bool passive, int folderPauseMs = 0) const
    {
        QStringList a{"upload",
                      sharedImage().image(),
                      "--host",
                      QStringLiteral("127.0.0.1:%1").arg(port),
                      "--user",
                      "xbox",
                      "--partition",
                      "/E/Games",
                      "--game-dir",
                      "G",
                      "--password-stdin",
                      "--folder-pause",
                      QString::number(folderPauseMs)};
        if (passive)
            a << "--passive";
        return a;
    }
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove("ZIVU_PASSWORD");
        e.insert("TMPDIR", work_.path());
        return e;
    }
    test::ProcessResult zivu(const QStringList& a) const
    {
        return test::runProgram(test::binaryPath("zivu"), a, QByteArray("xbox\n"), env(), QString(), 120000);
    }
    std::string diffToImage() const { return test::diffTrees(sharedImage().want(), test::readTree(game())); }
    static qsizetype files() { return sharedImage().files(); }
    static std::uint64_t bytes() { return sharedImage().bytes(); }

    QTemporaryDir root_;
    QTemporaryDir work_;
    test::DashboardFtpd server_;
};

class DashboardModes : public Dashboard, public ::testing::WithParamInterface<Mode> {};

// The whole tree arrives exact with every size confirmed; a resume then finds it all there,
// dot names included, and sends nothing.
TEST_P(DashboardModes, TreeArrivesExactAndAResumeSendsNothing)
{
    startServer(GetParam().rawSegments);
    const test::ProcessResult r = zivu(args(server_.port(), GetParam().passive));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_EQ(diffToImage(), "");
    EXPECT_TRUE(
        r.out.contains(QStringLiteral("The console confirmed the sizes of %1 of %1 files.").arg(files()).toUtf8()))
        << r.out.toStdString();

    // Its MKD of the game folder now gets 521: without --resume that ends the run, with the hint.
    qsizetype before = commandsIn(log()).size();
    const test::ProcessResult plain = zivu(args(server_.port(), GetParam().passive));
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_TRUE(plain.err.contains("521")) << plain.err.toStdString();
    EXPECT_TRUE(plain.err.contains("--resume sends only what it lacks")) << plain.err.toStdString();
    EXPECT_EQ(countOf(commandsIn(log()).mid(before), "STOR"), 0);

    before = commandsIn(log()).size();
    const test::ProcessResult again = zivu(args(server_.port(), GetParam().passive) << "--resume");
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString() << again.out.toStdString();
    const QList<QByteArray> sent = commandsIn(log()).mid(before);
    EXPECT_EQ(countOf(sent, "STOR"), 0) << "everything is there";
    EXPECT_EQ(countOf(sent, "DELE"), 0);
    EXPECT_TRUE(again.out.contains(MessageTable::builtIn()
                                       .format("Str163", {QString::number(files()), QString::number(bytes()), "0", "0"})
                                       .toUtf8()))
        << again.out.toStdString();
    EXPECT_EQ(diffToImage(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, DashboardModes,
                         ::testing::Values(Mode{"Active", false, false}, Mode{"Passive", true, false},
                                           Mode{"ActiveRawSegments", false, true},
                                           Mode{"PassiveRawSegments", true, true}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

// The console switched off mid-upload and on again: a resume completes the tree exact, and a
// second one sends nothing.
TEST_P(DashboardModes, ServerKilledMidUploadThenResumeIsExact)
{
    startServer(GetParam().rawSegments);
    const quint16 port = server_.port();
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(test::binaryPath("zivu"), args(port, GetParam().passive, 200));
    ASSERT_TRUE(p.waitForStarted(5000));
    p.write("xbox\n");
    p.waitForBytesWritten(5000);
    QElapsedTimer t;
    t.start();
    while (countOf(commandsIn(log()), "STOR") < 8 && t.elapsed() < 30000 && p.state() == QProcess::Running)
        QThread::msleep(5);
    ASSERT_EQ(p.state(), QProcess::Running) << "the upload ended before the kill";
    server_.kill();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_NE(p.exitCode(), 0) << "an upload whose console went away did not succeed";
    ASSERT_NE(diffToImage(), "") << "the kill came before the end";

    // Its first passive port may linger in TIME_WAIT (the kill closed it): the upload logs in
    // again and gets the next slot's ports. Earlier tests may hold those too; they are let go
    // first, so that one new login is enough, as it is after a single restart.
    if (GetParam().passive) {
        const quint16 next = test::DashboardFtpd::passivePort(1, 1);
        ASSERT_TRUE(test::DashboardFtpd::waitForPassivePortsFree(next, next + 2, 70000));
    }
    startServer(GetParam().rawSegments, port);
    const test::ProcessResult resumed = zivu(args(port, GetParam().passive) << "--resume");
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err.toStdString() << resumed.out.toStdString();
    EXPECT_EQ(diffToImage(), "");

    const qsizetype before = commandsIn(log()).size();
    const test::ProcessResult again = zivu(args(port, GetParam().passive) << "--resume");
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(countOf(commandsIn(log()).mid(before), "STOR"), 0);
    EXPECT_EQ(diffToImage(), "");
}

// zivu killed in the middle of a big file: the console keeps the part it got under the file's
// name (it answers 226 to a cut transfer); the resume finds its size short, deletes it and
// sends the file whole.
TEST_P(DashboardModes, ZivuKilledMidFileThenResumeIsExact)
{
    startServer(GetParam().rawSegments);
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(test::binaryPath("zivu"), args(server_.port(), GetParam().passive));
    ASSERT_TRUE(p.waitForStarted(5000));
    p.write("xbox\n");
    p.waitForBytesWritten(5000);
    const QString big = game() + "/big/video.xmv";
    QElapsedTimer t;
    t.start();
    while (QFileInfo(big).size() < 4 * 1024 * 1024 && t.elapsed() < 30000 && p.state() == QProcess::Running)
        QThread::msleep(1);
    ASSERT_EQ(p.state(), QProcess::Running) << "the upload ended before the kill";
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(10000));
    QThread::msleep(300); // the server takes the cut for the file's end
    ASSERT_LT(QFileInfo(big).size(), 33 * 1024 * 1024 + 1234) << "the kill came inside the file";

    const qsizetype before = commandsIn(log()).size();
    const test::ProcessResult resumed = zivu(args(server_.port(), GetParam().passive) << "--resume");
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err.toStdString() << resumed.out.toStdString()
                                   << test::readAll(log()).right(30000).toStdString();
    EXPECT_EQ(diffToImage(), "");
    const QList<QByteArray> sent = commandsIn(log()).mid(before);
    EXPECT_TRUE(sent.contains("DELE video.xmv")) << "the part goes first";
    EXPECT_TRUE(sent.contains("STOR video.xmv"));
}

// The server answers 226 to a transfer whose end it never got and keeps the part: the size
// check finds it, the part goes, and the run fails.
TEST_F(Dashboard, TransferCutShortIsCaughtByTheSizeCheckAndDeleted)
{
    startServer(false);
    test::ScriptServer proxy;
    const int cutAt = 16 * 1024 * 1024;
    const quint16 port = proxy.start(
        "tests/support/cutting_proxy.py",
        {"--server-port", QString::number(server_.port()), "--cut-at", QString::number(cutAt)});
    ASSERT_NE(port, 0);
    const test::ProcessResult r = zivu(args(port, true));
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    const QString held = MessageTable::builtIn().format(
        "Str110", {"big/video.xmv", QString::number(cutAt), QString::number(33 * 1024 * 1024 + 1234)});
    EXPECT_TRUE(QString::fromUtf8(r.err).contains(held)) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(game() + "/big/video.xmv")) << "the partial file is deleted";
    EXPECT_TRUE(commandsIn(log()).contains("DELE video.xmv"));
    const QList<QByteArray> replies = test::readAll(log()).split('\n');
    EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), [](const QByteArray& l) {
        return l.contains("226 File successfully transferred");
    })) << "the server took the cut file for a whole one";
}

// A path the server would choke on is refused before anything reaches it.
TEST_F(Dashboard, PathOverTheConsoleLimitIsRefusedBeforeLogin)
{
    startServer(false);
    QTemporaryDir src;
    QString path = src.filePath("t");
    for (int i = 0; i < 6; ++i)
        path += "/" + QString(42, QChar('a' + i));
    ASSERT_TRUE(QDir().mkpath(path));
    test::writeAll(path + "/f.txt", "x");
    packImage(src.filePath("t"), src.filePath("long.iso"));
    QStringList a = args(server_.port(), false);
    a[1] = src.filePath("long.iso");
    const test::ProcessResult r = zivu(a);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("longer than its limit of 240 characters (2)")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("/E/Games/G/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/")) << r.err.toStdString();
    EXPECT_FALSE(commandsIn(log()).contains("USER xbox")) << "nothing was sent";
    EXPECT_FALSE(QFileInfo::exists(game()));
}

// The server's first passive port is held (after a restart, by its own connections still in
// TIME_WAIT): its PASV gets 425, and every later PASV of that session names a port nobody
// listens on. A new login gets new ports; the upload completes exact.
TEST_F(Dashboard, PassiveUploadCompletesWhileTheFirstPassivePortIsHeld)
{
    startServer(false);
    // Bound, never listening: a connection to it is refused, as to a port in TIME_WAIT, and
    // nothing lingers once it is closed.
    const quint16 first = test::DashboardFtpd::passivePort(0, 1);
    struct Held {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Held() { ::close(fd); }
    } held;
    ASSERT_GE(held.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(first);
    ASSERT_EQ(::bind(held.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

    const test::ProcessResult r = zivu(args(server_.port(), true));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_EQ(diffToImage(), "");
    EXPECT_TRUE(test::readAll(log()).contains("425 Can't set connection management to passive"))
        << "the port was taken, as the test means it to be";
}

} // namespace
} // namespace zivu
