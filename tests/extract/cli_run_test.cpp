#include "image/image_writer.h"
#include "tests/image/table_builder.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <csignal>
#include <functional>
#include <cstring>
#include <sys/stat.h>

namespace zivu {
namespace {

struct Result {
    int code = -1;
    QByteArray out, err;
};

Result zivu(const QStringList& args, const QString& cwd = {}, const QByteArray& input = {},
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(test::binaryPath("zivu"), args);
    if (!p.waitForStarted(5000))
        return {};
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

QProcessEnvironment envWithout(const QString& name)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(name);
    return env;
}

TEST(CliExtract, DefaultFolderIsTheImagesNameAndTheTreeEqualsTheManifest)
{
    QTemporaryDir cwd;
    ASSERT_TRUE(QFile::copy(test::fixturePath("basic.iso"), cwd.filePath("basic.iso")));
    const Result r = zivu({"extract", "basic.iso"}, cwd.path());
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("zIVU image extracted!"));
    EXPECT_EQ(test::diffTrees(test::readManifest(test::fixturePath("basic.manifest")),
                              test::readTree(cwd.filePath("basic"))),
              "");
}

TEST(CliExtract, RefusesBadUsageAndBadImages)
{
    QTemporaryDir dir;
    test::writeAll(dir.filePath("small.iso"), QByteArray(1000, 'x'));
    struct Case {
        QStringList args;
        int code;
    } cases[] = {
        {{"extract"}, 2},
        {{"extract", test::fixturePath("basic.iso"), "--title", QString(41, 'x'), "-C", dir.filePath("o1")}, 2},
        {{"extract", dir.filePath("small.iso"), "-C", dir.filePath("o2")}, 1},
        {{"extract", dir.filePath("missing.iso"), "-C", dir.filePath("o3")}, 1},
        {{"upload", test::fixturePath("basic.iso"), "--user", "u", "--partition", "/", "--game-dir", "g"}, 2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1:99999", "--user", "u",
          "--partition", "/", "--game-dir", "g"}, 2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--folder-pause", "-1"}, 2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--folder-pause", "soon"}, 2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--connect-timeout", "0"}, 2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--timeout", "3601"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = zivu(c.args, dir.path());
        EXPECT_EQ(r.code, c.code);
        EXPECT_FALSE(r.err.trimmed().isEmpty());
        EXPECT_EQ(r.err.trimmed().count('\n'), 0) << "one line: " << r.err.toStdString();
    }
}

TEST(CliExtract, CtrlCTakesTheAbortEndingWithExitCode130)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("tree"));
    for (int i = 0; i < 4; ++i) {
        QFile f(dir.filePath(QString("tree/big%1.bin").arg(i)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(1ll << 30));
    }
    packImage(dir.filePath("tree"), dir.filePath("big.iso"));
    QProcess p;
    p.start(test::binaryPath("zivu"), {"extract", dir.filePath("big.iso"), "-C", dir.filePath("out")});
    ASSERT_TRUE(p.waitForStarted(5000));
    // Interrupt once the copy has begun.
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(dir.filePath("out/big0.bin")) && t.elapsed() < 10000)
        QThread::msleep(10);
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 130);
    EXPECT_TRUE(p.readAllStandardOutput().contains("Extraction aborted by the user."));
    EXPECT_FALSE(QFile::exists(dir.filePath("out/big3.bin"))) << "stopped before the last file";
}

class CliUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(root_.path()).mkpath("E/Games");
        port_ = server_.start("tests/support/pyftpd.py",
                              {"--root", root_.path(), "--user", "xbox", "--password", "pa ss"});
        ASSERT_NE(port_, 0);
    }
    QStringList args(const QString& game) const
    {
        return {"upload", test::fixturePath("basic.iso"), "--host", QString("127.0.0.1:%1").arg(port_),
                "--user", "xbox", "--partition", "/E/Games", "--game-dir", game, "--quiet"};
    }
    QTemporaryDir root_;
    test::ScriptServer server_;
    quint16 port_ = 0;
};

TEST_F(CliUpload, PasswordFromStdinOrEnvironmentNeverFromArguments)
{
    const Result fromStdin = zivu(args("A") << "--password-stdin", {}, "pa ss\n", envWithout("ZIVU_PASSWORD"));
    EXPECT_EQ(fromStdin.code, 0) << fromStdin.err.toStdString();
    EXPECT_EQ(fromStdin.out, QByteArray()) << "--quiet prints nothing but errors";
    EXPECT_EQ(test::diffTrees(test::readManifest(test::fixturePath("basic.manifest")),
                              test::readTree(root_.filePath("E/Games/A"))),
              "");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZIVU_PASSWORD", "pa ss");
    const Result fromEnv = zivu(args("B") << "--passive" << "--folder-pause" << "0", {}, {}, env);
    EXPECT_EQ(fromEnv.code, 0) << fromEnv.err.toStdString();
    EXPECT_TRUE(QFile::exists(root_.filePath("E/Games/B/media/zeta.dat")));

    const Result asArgument = zivu(args("C") << "--password" << "pa ss", {}, {}, envWithout("ZIVU_PASSWORD"));
    EXPECT_EQ(asArgument.code, 2) << "there is no password option";

    const Result wrong = zivu(args("D") << "--password-stdin", {}, "wrong\n", envWithout("ZIVU_PASSWORD"));
    EXPECT_EQ(wrong.code, 1);
    EXPECT_FALSE(wrong.err.contains("wrong"));
    EXPECT_FALSE(QFile::exists(root_.filePath("E/Games/D")));
}

TEST_F(CliUpload, TitleReachesTheConsole)
{
    const Result r = zivu(args("T") << "--password-stdin" << "--title" << "Renamed", {}, "pa ss\n");
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    const QByteArray xbe = test::readAll(root_.filePath("E/Games/T/default.xbe"));
    EXPECT_EQ(xbe.size(), 4096);
    EXPECT_TRUE(xbe.contains(QByteArray("R\0e\0n\0a\0m\0e\0d\0\0\0", 16)));
}


// --- signals, the work folder, images that are not regular files

QProcessEnvironment envWithTmp(const QString& tmp)
{
    QProcessEnvironment env = envWithout("ZIVU_PASSWORD");
    env.insert("TMPDIR", tmp);
    return env;
}

// Every entry of a folder, hidden ones too.
QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool waitFor(const std::function<bool()>& ready, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!ready()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// An image of one file of about 2 GB that reads as zeros: big enough that a local
// extraction is still copying when the signal comes, and made in no time (sparse).
QString writeBigImage(const QString& path)
{
    const std::uint32_t size = 2000u * 1000u * 1000u;
    test::ImageBuilder b(100ull * 2048 + size);
    b.descriptor(33, 2048).table(33, test::chainTable({test::file("big.bin", size, 100)}));
    b.writeTo(path);
    return path;
}

enum class Phase {
    UploadSilentStor, // no reply to STOR at all
    UploadNo226,      // 150, the data taken unread, then silence: a cut STOR may be followed by its DELE
    LocalCopy,
};

struct SignalCase {
    const char* name;
    int signo;
    const char* signame;
    int count; // signals sent, 200 ms apart
    Phase phase;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CliSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CliSignals, EndTheRunCleanlyWithTheSignalsExitCode)
{
    const SignalCase& c = GetParam();
    QTemporaryDir dir;
    const QString tmp = dir.filePath("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    test::ScriptServer server;
    QStringList args;
    std::function<bool()> busy;
    const QString out = dir.filePath("out");
    if (c.phase != Phase::LocalCopy) {
        const QString log = dir.filePath("ftp.log");
        const QStringList fault = c.phase == Phase::UploadSilentStor ? QStringList{"--silent", "STOR"}
                                                                     : QStringList{"--stall-stor", "--silent", "DELE"};
        const quint16 port = server.start("tests/support/console_ftpd.py",
                                          QStringList{"--log", log, "--time-limit", "30"} + fault);
        ASSERT_NE(port, 0);
        // The reply time limit is far longer than the wait the signal must cut.
        args = {"upload", test::fixturePath("basic.iso"), "--host", QString("127.0.0.1:%1").arg(port),
                "--user", "xbox", "--partition", "/", "--game-dir", "g", "--password-stdin",
                "--folder-pause", "0", "--timeout", "30"};
        busy = [log] { return test::readAll(log).contains("STOR "); };
    } else {
        args = {"extract", writeBigImage(dir.filePath("big.iso")), "-C", out};
        // Under its final name or a temporary one: the copy has begun once a file grows.
        busy = [out] {
            for (const QString& name : entriesOf(out))
                if (QFileInfo(out + "/" + name).size() > 0)
                    return true;
            return false;
        };
    }
    QProcess p;
    p.setProcessEnvironment(envWithTmp(tmp));
    p.start(test::binaryPath("zivu"), args);
    ASSERT_TRUE(p.waitForStarted(5000));
    p.write("xbox\n");
    p.waitForBytesWritten(5000);
    ASSERT_TRUE(waitFor(busy, 10000)) << p.readAllStandardError().toStdString();
    if (c.phase == Phase::UploadNo226)
        QThread::msleep(200); // the file is sent; the wait for its 226 has begun
    if (c.phase != Phase::LocalCopy) {
        EXPECT_EQ(entriesOf(tmp).size(), 1) << "the run's work folder is there while it runs";
    }
    QElapsedTimer sent;
    sent.start();
    for (int i = 0; i < c.count; ++i) {
        if (i > 0)
            QThread::msleep(200);
        if (p.state() == QProcess::Running)
            ::kill(static_cast<pid_t>(p.processId()), c.signo);
    }
    ASSERT_TRUE(p.waitForFinished(10000));
    const qint64 took = sent.elapsed();
    const QByteArray err = p.readAllStandardError();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "the signal was handled, not fatal";
    EXPECT_EQ(p.exitCode(), 128 + c.signo) << err.toStdString();
    EXPECT_LT(took, 1500) << "the signal cuts the wait or the copy";
    EXPECT_TRUE(err.contains(QByteArray("interrupted (") + c.signame + ")")) << err.toStdString();
    EXPECT_FALSE(err.contains("Press OK")) << "the window's words stay in the window";
    EXPECT_EQ(entriesOf(tmp), QStringList()) << "the work folder is removed";
    if (c.phase == Phase::LocalCopy) {
        // The 2 GB file never completed: nothing of it may look like a file of the image.
        for (const QString& name : entriesOf(out))
            EXPECT_NE(QFileInfo(out + "/" + name).size(), 2000ll * 1000 * 1000) << name.toStdString();
        EXPECT_FALSE(QFile::exists(out + "/big.bin")) << "no partial file under the final name";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnding, CliSignals,
    ::testing::Values(SignalCase{"IntDuringStorWait", SIGINT, "SIGINT", 1, Phase::UploadSilentStor},
                      SignalCase{"TermDuringStorWait", SIGTERM, "SIGTERM", 1, Phase::UploadSilentStor},
                      SignalCase{"HupDuringStorWait", SIGHUP, "SIGHUP", 1, Phase::UploadSilentStor},
                      SignalCase{"SecondIntDuringStorWait", SIGINT, "SIGINT", 2, Phase::UploadSilentStor},
                      SignalCase{"SecondIntDuring226Wait", SIGINT, "SIGINT", 2, Phase::UploadNo226},
                      SignalCase{"IntDuringLocalCopy", SIGINT, "SIGINT", 1, Phase::LocalCopy},
                      SignalCase{"TermDuringLocalCopy", SIGTERM, "SIGTERM", 1, Phase::LocalCopy},
                      SignalCase{"HupDuringLocalCopy", SIGHUP, "SIGHUP", 1, Phase::LocalCopy},
                      SignalCase{"SecondIntDuringLocalCopy", SIGINT, "SIGINT", 2, Phase::LocalCopy}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// The local copies of an upload go into a folder the run makes inside -C DIR: the user's
// files there, even at names the image uses, are never written or removed.
TEST_F(CliUpload, WorkFolderLeavesTheUsersFilesAlone)
{
    struct Case {
        const char* what;
        QByteArray password;
        int code;
    } cases[] = {{"uploaded", "pa ss\n", 0}, {"login refused", "wrong\n", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir user;
        const QString work = user.filePath("work");
        test::writeAll(work + "/default.xbe", "my own default.xbe");
        test::writeAll(work + "/media/zeta.dat", "my own zeta");
        const QStringList before = entriesOf(work);
        const Result r = zivu(args(c.code == 0 ? "W" : "X") << "--password-stdin" << "-C" << work, {},
                              c.password, envWithout("ZIVU_PASSWORD"));
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_EQ(test::readAll(work + "/default.xbe"), "my own default.xbe");
        EXPECT_EQ(test::readAll(work + "/media/zeta.dat"), "my own zeta");
        EXPECT_EQ(entriesOf(work + "/media"), QStringList{"zeta.dat"});
        EXPECT_EQ(entriesOf(work), before) << "the run's own folder is gone, nothing else";
    }
    EXPECT_EQ(test::diffTrees(test::readManifest(test::fixturePath("basic.manifest")),
                              test::readTree(root_.filePath("E/Games/W"))),
              "");
}

// The work folder goes by its bytes: a stored name that is not UTF-8 inside it must not
// keep it from being removed, whatever the upload made of that name.
TEST_F(CliUpload, WorkFolderWithALatin1NameInsideIsRemoved)
{
    QTemporaryDir dir;
    const QString tmp = dir.filePath("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    test::ImageBuilder b(100 * 2048);
    b.descriptor(33, 2048)
        .table(33, test::chainTable({test::file("caf\xE9.txt", 5, 50), test::file("plain.txt", 3, 51)}))
        .put(50 * 2048, "hello")
        .put(51 * 2048, "abc");
    const QString image = dir.filePath("latin1.iso");
    b.writeTo(image);
    QStringList a = args("L");
    a[1] = image;
    const Result r = zivu(a << "--password-stdin", {}, "pa ss\n", envWithTmp(tmp));
    EXPECT_NE(r.code, -1) << "it ends";
    EXPECT_EQ(entriesOf(tmp), QStringList()) << r.err.toStdString();
}

// A FIFO would hang a blocking open, a device reads without end: both are refused at
// once, with the reason of the check that failed, before a password is read (stdin
// stays open and unwritten) or a folder is made. So is a file that is no image.
TEST(CliImageKinds, OnlyARegularFileIsOpened)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("pipe.iso");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString tmp = dir.filePath("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    const QString small = dir.filePath("small.iso");
    test::writeAll(small, QByteArray(1000, 'x'));
    const auto openError = [](const QString& path, const QByteArray& reason) {
        return "Unable to open the image " + QFile::encodeName(path) + ": " + reason;
    };
    struct Kind {
        QString path;
        QByteArray error;
    } kinds[] = {{fifo, openError(fifo, "it is a named pipe (FIFO), not a regular file")},
                 {"/dev/zero", openError("/dev/zero", "it is a device, not a regular file")},
                 // A regular file that is no image is refused as early.
                 {small, "Error! Not an zIVU? Error! Wrong filesize!"}};
    for (const Kind& k : kinds) {
        const QStringList commands[] = {
            {"info", k.path},
            {"ls", k.path},
            {"extract", k.path, "-C", dir.filePath("out")},
            {"upload", k.path, "--host", "127.0.0.1:1", "--user", "u", "--partition", "/", "--game-dir", "g",
             "--password-stdin"},
            {"upload", k.path, "--host", "127.0.0.1:1", "--user", "u", "--partition", "/", "--game-dir", "g",
             "--password-stdin", "-C", dir.filePath("work")},
        };
        for (const QStringList& args : commands) {
            SCOPED_TRACE(args.join(' ').toStdString());
            QProcess p;
            p.setProcessEnvironment(envWithTmp(tmp));
            QElapsedTimer t;
            t.start();
            p.start(test::binaryPath("zivu"), args);
            ASSERT_TRUE(p.waitForStarted(5000));
            const bool finished = p.waitForFinished(1000);
            const qint64 took = t.elapsed();
            if (!finished) {
                p.kill();
                p.waitForFinished(2000);
            }
            EXPECT_TRUE(finished) << "hangs at the open (or reads a password)";
            EXPECT_LT(took, 1000);
            EXPECT_EQ(p.exitCode(), 1);
            const QByteArray err = p.readAllStandardError();
            EXPECT_TRUE(err.contains(k.error)) << err.toStdString();
            for (const char* stale : {"No such file", "Invalid argument", "File exists"})
                EXPECT_FALSE(err.contains(stale)) << err.toStdString();
            EXPECT_FALSE(QFile::exists(dir.filePath("out")));
            EXPECT_FALSE(QFile::exists(dir.filePath("work")));
            EXPECT_EQ(entriesOf(tmp), QStringList());
        }
    }
}

} // namespace
} // namespace zivu
