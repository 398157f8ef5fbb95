// SPDX-License-Identifier: MIT
// zivu pull against real servers: a game uploaded unchanged comes back with the digest it
// went up with, and every fault (a cut or short RETR, a listing that lies or trickles, names
// and sizes an image cannot hold) ends the run with its error and no image at all.
#include "extract/ftp_client.h"
#include "extract/pull_run.h"
#include "image/image_writer.h"
#include "text/message_table.h"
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
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {
namespace {

const MessageTable& messages()
{
    return MessageTable::builtIn();
}

// A game with a titled DEFAULT.XBE (the fixture's), nested and empty folders, empty files and
// files of many reads.
class Game {
public:
    Game()
    {
        const test::ProcessResult r = test::runZivu(
            {"extract", test::fixturePath("basic.iso"), "--only", "default.xbe", "-C", tree("")});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        std::mt19937 gen(23);
        const auto put = [&](const QString& path, int size) {
            test::writeAll(tree(path), test::randomBytes(size, gen));
        };
        put("big.bin", 3 * 1024 * 1024 + 17);
        put("a.txt", 10);
        put("empty.dat", 0);
        for (int i = 0; i < 4; ++i)
            put(QStringLiteral("media/m%1.bin").arg(i), 20000 + i * 7001);
        put("media/sub/deep/d0.bin", 90000);
        QDir().mkpath(tree("media/sub/hollow"));
        put("Zeta/z.bin", 4096);
        packImage(tree(""), image());
    }
    QString tree(const QString& path) const { return dir_.filePath("tree/" + path); }
    QString image() const { return dir_.filePath("game.iso"); }

private:
    QTemporaryDir dir_;
};

const Game& game()
{
    static const Game g;
    return g;
}

QStringList logLines(const QString& log)
{
    QStringList out;
    for (const QByteArray& line : test::readAll(log).split('\n'))
        if (!line.isEmpty())
            out << QString::fromUtf8(line);
    return out;
}

qsizetype countVerb(const QString& log, const QString& verb)
{
    qsizetype n = 0;
    for (const QString& line : logLines(log))
        n += line == verb || line.startsWith(verb + u' ') ? 1 : 0;
    return n;
}

// Every name in a folder, hidden ones too.
QStringList everything(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QString checksumOf(const QString& image)
{
    const test::ProcessResult r = test::runZivu({"checksum", image});
    EXPECT_EQ(r.exitCode, 0) << image.toStdString() << ": " << r.err.toStdString();
    return QString::fromLatin1(r.out.left(64));
}

enum class Server { Pyftpd, Console };

struct RoundTrip {
    const char* name;
    Server server;
    QStringList serverFlags; // the console's, beyond a tree on disk
    bool passive;
    const char* image; // the pulled image's name: its format by its extension
    const char* opens; // the file checksum reads
    int mlsds = -1;    // MLSDs in the log of both sessions, where that is the point
};

void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.name;
}

class PullRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    void SetUp() override
    {
        const RoundTrip& c = GetParam();
        QDir(root_.path()).mkpath("E/Games");
        if (c.server == Server::Pyftpd)
            port_ = server_.start("tests/support/pyftpd.py", {"--root", root_.path(), "--user", "xbox", "--password",
                                                              "xbox", "--log", log(), "--time-limit", "110"});
        else
            port_ = server_.start("tests/support/console_ftpd.py",
                                  QStringList{"--log", log(), "--root", root_.path(), "--tree", "--time-limit", "110"} +
                                      c.serverFlags);
        ASSERT_NE(port_, 0);
    }
    QString log() const { return work_.filePath("ftp.log"); }
    QString out(const QString& name = {}) const { return work_.filePath("out/" + name); }
    test::ProcessResult zivu(const QString& command, const QStringList& rest) const
    {
        QStringList a = {command,           "--host",     QStringLiteral("127.0.0.1:%1").arg(port_),
                         "--user",          "xbox",       "--partition",
                         "/E/Games",        "--game-dir", "G",
                         "--password-stdin"};
        if (GetParam().passive)
            a << "--passive";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("ZIVU_PASSWORD");
        return test::runProgram(test::binaryPath("zivu"), a + rest, QByteArray("xbox\n"), env, QString(), 60000);
    }

    QTemporaryDir root_;
    QTemporaryDir work_;
    test::ScriptServer server_;
    quint16 port_ = 0;
};

TEST_P(PullRoundTrip, AGameUploadedUnchangedComesBackWithItsDigest)
{
    const RoundTrip& c = GetParam();
    const test::ProcessResult up = zivu("upload", {game().image(), "--folder-pause", "0"});
    ASSERT_EQ(up.exitCode, 0) << up.err.toStdString();
    const qsizetype stors = countVerb(log(), "STOR");
    ASSERT_GE(stors, 10);

    QDir().mkpath(out());
    const test::ProcessResult pulled = zivu("pull", {out(c.image)});
    ASSERT_EQ(pulled.exitCode, 0) << pulled.err.toStdString() << pulled.out.toStdString();
    EXPECT_EQ(checksumOf(out(c.opens)), checksumOf(game().image()));
    // Both in one call, as a script checks a conversion.
    EXPECT_EQ(test::runZivu({"checksum", game().image(), out(c.opens)}).exitCode, 0);

    // Every file fetched once, nothing sent or removed on the console, nothing else left here.
    EXPECT_EQ(countVerb(log(), "RETR"), stors);
    EXPECT_EQ(countVerb(log(), "STOR"), stors);
    EXPECT_EQ(countVerb(log(), "DELE"), 0);
    if (c.mlsds >= 0) {
        EXPECT_EQ(countVerb(log(), "MLSD"), c.mlsds);
    }
    EXPECT_EQ(everything(out()), QStringList{QString::fromLatin1(c.opens)});
    EXPECT_TRUE(pulled.out.contains(messages().format("Str715", {"Basic Fixture"}).toUtf8()))
        << pulled.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PullRoundTrip,
    ::testing::Values(
        RoundTrip{"pyftpd_active_plain", Server::Pyftpd, {}, false, "p.iso", "p.iso"},
        RoundTrip{"pyftpd_passive_cci", Server::Pyftpd, {}, true, "p.cci", "p.cci"},
        RoundTrip{"console_unix_list", Server::Console, {"--no-pasv"}, false, "p.iso", "p.iso"},
        RoundTrip{
            "console_dos_list_cso", Server::Console, {"--no-pasv", "--list-style", "dos"}, false, "p.cso", "p.1.cso"},
        RoundTrip{"console_mlsd", Server::Console, {"--mlsd", "--console-feat"}, false, "p.iso", "p.iso"},
        RoundTrip{"console_no_size", Server::Console, {"--no-size", "--no-pasv"}, false, "p.iso", "p.iso"},
        // FEAT names MLST, yet MLSD is refused: LIST serves the whole tree, and each session
        // (the upload's check, then the pull) asks MLSD once.
        RoundTrip{"console_mlsd_refused",
                  Server::Console,
                  {"--mlsd", "--not-implemented", "MLSD", "--no-pasv"},
                  false,
                  "p.iso",
                  "p.iso",
                  2},
        // A dashboard's server that fails its read past the end, every byte sent.
        RoundTrip{"console_550_after_whole_file",
                  Server::Console,
                  {"--no-pasv", "--retr-final", "550 File read failure"},
                  false,
                  "p.iso",
                  "p.iso"}),
    [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

// A console dashboard's own server (LithiumX's), in both of the ways it reads commands.
TEST(PullDashboard, AGameOnADashboardsServerComesBackWithItsDigest)
{
    const QString why = test::DashboardFtpd::unavailable();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw segments" : "one command per segment");
        QTemporaryDir root, work;
        const test::ProcessResult r = test::runZivu({"extract", game().image(), "-C", root.filePath("E/Games/G")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        test::DashboardFtpd server;
        const quint16 port = server.start(root.path(), work.filePath("server.log"), raw);
        ASSERT_NE(port, 0) << "the dashboard's server did not start";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("ZIVU_PASSWORD");
        const QString image = work.filePath("out/p.iso");
        QDir().mkpath(work.filePath("out"));
        const test::ProcessResult pulled = test::runProgram(test::binaryPath("zivu"),
                                                            {"pull", "--host", QStringLiteral("127.0.0.1:%1").arg(port),
                                                             "--user", "xbox", "--partition", "/E/Games", "--game-dir",
                                                             "G", "--password-stdin", image},
                                                            QByteArray("xbox\n"), env, QString(), 60000);
        ASSERT_EQ(pulled.exitCode, 0) << pulled.err.toStdString() << pulled.out.toStdString();
        EXPECT_EQ(checksumOf(image), checksumOf(game().image()));
        EXPECT_EQ(everything(work.filePath("out")), QStringList{"p.iso"});
    }
}

// The console's tree made on its disk directly, so each fault meets a known folder.
class PullFault : public ::testing::Test {
protected:
    void prepare(const QStringList& flags)
    {
        const test::ProcessResult r = test::runZivu({"extract", game().image(), "-C", root_.filePath("E/Games/G")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        port_ = server_.start(
            "tests/support/console_ftpd.py",
            QStringList{"--log", log(), "--root", root_.path(), "--tree", "--no-pasv", "--time-limit", "60"} + flags);
        ASSERT_NE(port_, 0);
    }
    QString log() const { return work_.filePath("ftp.log"); }
    QString image() const { return work_.filePath("out/p.iso"); }

    // The run's error, or nullopt when it succeeded.
    std::optional<EngineError> pull(int replyTimeoutMs = 10000, const QByteArray& gameDir = "G")
    {
        QDir().mkpath(work_.filePath("out"));
        PullRequest request;
        request.login.host = "127.0.0.1";
        request.login.port = port_;
        request.login.user = "xbox";
        request.login.password = "xbox";
        request.login.replyTimeoutMs = replyTimeoutMs;
        request.partition = "/E/Games";
        request.gameDir = gameDir;
        request.imagePath = image();
        PullObserver quiet;
        PullRun run(request, quiet, messages());
        try {
            run.run();
        } catch (const EngineError& e) {
            return e;
        }
        return std::nullopt;
    }

    QTemporaryDir root_;
    QTemporaryDir work_;
    test::ScriptServer server_;
    quint16 port_ = 0;
};

struct Fault {
    const char* name;
    QStringList flags;
    ErrorKind kind;
    QStringList keys; // the error is of one of these; none: the packer's own text, of no key yet
    bool retrSent;    // false: refused before any file was fetched
    int replyTimeoutMs = 10000;
    int withinMs = 15000; // the run ends this soon
};

TEST_F(PullFault, EachFaultEndsTheRunWithItsErrorAndNoImage)
{
    const Fault faults[] = {
        // The data connection reset mid-file; the console says 426, or the reset says it first.
        {"cut RETR", {"--retr-cut", "100000"}, ErrorKind::Ftp, {"Str72", "Str74"}, true},
        // The data connection closed early and still a 226, as console servers answer a cut.
        {"short file", {"--retr-short", "100000"}, ErrorKind::Ftp, {"Str702"}, true},
        // A failure reply with fewer bytes than listed is no whole file.
        {"short file and 550",
         {"--retr-short", "100000", "--retr-final", "550 File read failure"},
         ErrorKind::Ftp,
         {"Str72"},
         true},
        // SIZE gives the truth before the RETR.
        {"listing lies, SIZE tells", {"--list-size-delta", "5"}, ErrorKind::Ftp, {"Str712"}, false},
        // No SIZE: the bytes that came tell, short of the listing or past it.
        {"listing lies high, no SIZE", {"--list-size-delta", "5", "--no-size"}, ErrorKind::Ftp, {"Str702"}, true},
        {"listing lies low, no SIZE", {"--list-size-delta", "-1", "--no-size"}, ErrorKind::Ftp, {"Str701"}, true},
        // A refusal while the data connection stays open: what is on its way is waited for a
        // moment only, not the reply time limit.
        {"short file, 550, data held open",
         {"--retr-short", "100000", "--retr-final", "550 File read failure", "--retr-hold", "20"},
         ErrorKind::Ftp,
         {"Str72"},
         true,
         10000,
         6000},
        // Every byte and a refusal, but the data connection not ended by the console: no whole file.
        {"whole file, 550, data held open",
         {"--retr-final", "550 File read failure", "--retr-hold", "20"},
         ErrorKind::Ftp,
         {"Str72"},
         true,
         10000,
         6000},
        // Bytes stop, no reply comes, the data connection stays open: given up at the time limit.
        {"stalled RETR",
         {"--retr-short", "100000", "--retr-final", "", "--retr-hold", "20"},
         ErrorKind::Ftp,
         {"Str73"},
         true,
         1000,
         6000},
        // A listing that never ends is given up within its time limit.
        {"trickling listing", {"--trickle-listing", "0.02"}, ErrorKind::Ftp, {"Str115"}, false, 1000},
        // Sizes an image cannot hold are refused by the layout, before any file is fetched.
        {"over 4 GiB", {"--list-size-delta", "5000000000"}, ErrorKind::TooLarge, {}, false},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        server_.stop();
        QDir(root_.filePath("E")).removeRecursively();
        QFile::remove(log());
        prepare(f.flags);
        QElapsedTimer t;
        t.start();
        const std::optional<EngineError> e = pull(f.replyTimeoutMs);
        ASSERT_TRUE(e.has_value());
        EXPECT_LT(t.elapsed(), f.withinMs);
        EXPECT_EQ(e->kind(), f.kind) << e->text().toStdString();
        if (!f.keys.isEmpty()) {
            EXPECT_TRUE(f.keys.contains(e->key())) << e->key().toStdString() << ": " << e->text().toStdString();
        }
        EXPECT_EQ(countVerb(log(), "RETR") > 0, f.retrSent);
        EXPECT_EQ(everything(work_.filePath("out")), QStringList()) << "no image, no part of one";
    }
}

// The title is caught as DEFAULT.XBE's bytes pass, wherever its field lies: right after the
// header its place is read from, or across the end of a read.
TEST_F(PullFault, TheTitleIsReadWhereverItsFieldLies)
{
    struct Case {
        const char* name;
        std::uint32_t fieldAt; // from the file's start
    };
    for (const Case c : {Case{"right after the header", 0x11C}, Case{"across a read's end", 256 * 1024 - 30}}) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QDir(root_.filePath("E")).removeRecursively();
        QFile::remove(image());
        QByteArray xbe(300 * 1024, '\0');
        xbe.replace(0, 4, "XBEH");
        const std::uint32_t base = 0x10000;
        const std::uint32_t cert = base + c.fieldAt - 12;
        for (int i = 0; i < 4; ++i) {
            xbe[0x104 + i] = char((base >> (8 * i)) & 0xFF);
            xbe[0x118 + i] = char((cert >> (8 * i)) & 0xFF);
        }
        const QString title = QStringLiteral("Caught %1").arg(c.fieldAt);
        for (qsizetype i = 0; i < title.size(); ++i) {
            xbe[c.fieldAt + 2 * i] = char(title[i].unicode() & 0xFF);
            xbe[c.fieldAt + 2 * i + 1] = char(title[i].unicode() >> 8);
        }
        test::writeAll(root_.filePath("E/Games/G/default.xbe"), xbe);
        port_ = server_.start("tests/support/console_ftpd.py",
                              {"--log", log(), "--root", root_.path(), "--tree", "--no-pasv", "--time-limit", "60"});
        ASSERT_NE(port_, 0);
        QDir().mkpath(work_.filePath("out"));
        PullRequest request;
        request.login.host = "127.0.0.1";
        request.login.port = port_;
        request.login.user = "xbox";
        request.login.password = "xbox";
        request.partition = "/E/Games";
        request.gameDir = "G";
        request.imagePath = image();
        PullObserver quiet;
        PullRun run(request, quiet, messages());
        const PullResult r = run.run();
        EXPECT_TRUE(r.hasXbe);
        EXPECT_EQ(r.title, title);
        EXPECT_EQ(r.files, 1u);
    }
}

TEST_F(PullFault, ANameAnImageCannotHoldIsRefusedBeforeAnyFileIsFetched)
{
    prepare({});
    test::writeAll(root_.filePath("E/Games/G/media/back\\slash.bin"), "x");
    const std::optional<EngineError> e = pull();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->text().contains("media/back\\\\slash.bin")) << e->text().toStdString();
    EXPECT_EQ(countVerb(log(), "RETR"), 0);
    EXPECT_EQ(everything(work_.filePath("out")), QStringList());
}

// A link or a pipe in the console's folder is refused as a packed folder refuses it, before
// any file is fetched: never left out of the image unsaid.
struct OddEntry {
    const char* name;
    QStringList flags;
    bool link;
    const char* key;
};

void PrintTo(const OddEntry& c, std::ostream* os)
{
    *os << c.name;
}

class PullOddEntry : public PullFault, public ::testing::WithParamInterface<OddEntry> {};

TEST_P(PullOddEntry, IsRefusedBeforeAnyFileIsFetched)
{
    const OddEntry& c = GetParam();
    prepare(c.flags);
    const QByteArray at = QFile::encodeName(root_.filePath("E/Games/G/media/other"));
    if (c.link)
        ASSERT_EQ(symlink("../default.xbe", at.constData()), 0);
    else
        ASSERT_EQ(mkfifo(at.constData(), 0644), 0);
    const std::optional<EngineError> e = pull();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Unsupported);
    EXPECT_EQ(e->key(), c.key) << e->text().toStdString();
    EXPECT_TRUE(e->text().contains("media/other")) << e->text().toStdString();
    EXPECT_EQ(countVerb(log(), "RETR"), 0);
    EXPECT_EQ(everything(work_.filePath("out")), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Console, PullOddEntry,
                         ::testing::Values(OddEntry{"link_in_list", {}, true, "Str745"},
                                           OddEntry{"link_in_mlsd", {"--mlsd"}, true, "Str745"},
                                           OddEntry{"pipe_in_list", {}, false, "Str746"},
                                           OddEntry{"pipe_in_mlsd", {"--mlsd"}, false, "Str746"}),
                         [](const ::testing::TestParamInfo<OddEntry>& p) { return std::string(p.param.name); });

TEST_F(PullFault, AnExistingFileIsNeverReplacedAndAMissingGameFolderIsSaid)
{
    prepare({});
    QDir().mkpath(work_.filePath("out"));
    test::writeAll(image(), "the user's own file");
    std::optional<EngineError> e = pull();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Usage);
    EXPECT_EQ(e->key(), "Str705");
    EXPECT_EQ(test::readAll(image()), "the user's own file");
    EXPECT_EQ(countVerb(log(), "USER"), 0) << "refused before it connects";

    QFile::remove(image());
    e = pull(10000, "NoSuchGame");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Ftp);
    EXPECT_EQ(e->key(), "Str706");
    EXPECT_EQ(everything(work_.filePath("out")), QStringList());
}

// A signal ends the run at once, whatever it waits for (a listing that never ends, a file
// that comes slowly), with the signal's exit code.
TEST_F(PullFault, SignalsEndTheRunCleanlyWithTheirExitCodes)
{
    struct Case {
        int signo;
        int exitCode;
        QStringList flags;
        const char* waitFor; // the command the run is in when the signal comes
    };
    const Case cases[] = {
        {SIGINT, 130, {"--trickle-listing", "0.05"}, "LIST"},
        {SIGTERM, 143, {"--retr-rate", "100000"}, "RETR big.bin"},
        {SIGHUP, 129, {"--trickle-listing", "0.05"}, "LIST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signo);
        server_.stop();
        QDir(root_.filePath("E")).removeRecursively();
        QFile::remove(log());
        // Time limits far off: only the signal ends the run.
        prepare(c.flags);
        QDir().mkpath(work_.filePath("out"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("ZIVU_PASSWORD");
        p.setProcessEnvironment(env);
        p.start(test::binaryPath("zivu"),
                {"pull", "--host", QStringLiteral("127.0.0.1:%1").arg(port_), "--user", "xbox", "--partition",
                 "/E/Games", "--game-dir", "G", "--password-stdin", "--timeout", "600", image()});
        ASSERT_TRUE(p.waitForStarted(5000));
        p.write("xbox\n");
        p.waitForBytesWritten(5000);
        p.closeWriteChannel();
        QElapsedTimer t;
        t.start();
        while (!logLines(log()).contains(QString::fromLatin1(c.waitFor)) && t.elapsed() < 10000)
            QThread::msleep(10);
        ASSERT_TRUE(logLines(log()).contains(QString::fromLatin1(c.waitFor)))
            << test::readAll(log()).toStdString() << p.readAllStandardError().toStdString();
        QThread::msleep(200);
        ::kill(static_cast<pid_t>(p.processId()), c.signo);
        ASSERT_TRUE(p.waitForFinished(5000)) << "the signal ends every wait";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.exitCode) << p.readAllStandardError().toStdString();
        EXPECT_EQ(everything(work_.filePath("out")), QStringList());
    }
}

} // namespace
} // namespace zivu
