#include "image/image_writer.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <csignal>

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

// Exit 0 only when the console confirmed every size; 3 when it had no way to; 1 when a
// size differs.
TEST(CliUploadSizes, ExitCodeSaysWhetherTheConsoleConfirmedTheSizes)
{
    struct Case {
        const char* name;
        QStringList flags;
        int code;
    };
    const Case cases[] = {
        {"Confirmed", {}, 0},
        {"ConfirmedByList", {"--no-size"}, 0},
        {"NoWayToConfirm", {"--no-size", "--no-list"}, 3},
        {"SizeDiffers", {"--short-read", "100"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        test::ScriptServer server;
        const quint16 port = server.start("tests/support/console_ftpd.py",
                                          QStringList{"--log", dir.filePath("log"), "--time-limit", "60"} + c.flags);
        ASSERT_NE(port, 0);
        const Result r = zivu({"upload", test::fixturePath("basic.iso"), "--host", QString("127.0.0.1:%1").arg(port),
                               "--user", "xbox", "--partition", "/E/Games", "--game-dir", "G", "--folder-pause", "0",
                               "--password-stdin", "--quiet"},
                              {}, "xbox\n", envWithout("ZIVU_PASSWORD"));
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        if (c.code == 1) {
            EXPECT_TRUE(r.err.contains("bonus/Default.xbe with 100 bytes, but 4096 bytes")) << r.err.toStdString();
        }
    }
}

} // namespace
} // namespace zivu
