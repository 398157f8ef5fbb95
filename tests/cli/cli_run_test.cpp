// SPDX-License-Identifier: MIT
#include "image/image_writer.h"
#include "tests/image/table_builder.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <csignal>
#include <algorithm>
#include <functional>
#include <set>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace zivu {
namespace {

struct Result {
    int code = -1;
    QByteArray out, err;
};

// Passes on the caller's environment, ZIVU_PASSWORD included, unless env is given; the default is
// read anew at each call. A test whose result depends on where the password comes from therefore
// has to pass an environment of its own.
Result zivu(const QStringList& args, const QString& cwd = {}, const QByteArray& input = {},
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    const test::ProcessResult r = test::runProgram(test::binaryPath("zivu"), args, input, env, cwd, 60000);
    return {r.exitCode, r.out, r.err};
}

// Used where the password must come from stdin or be missing: a value in the developer's shell
// would otherwise reach the program.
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
    EXPECT_EQ(
        test::diffTrees(test::readManifest(test::fixturePath("basic.manifest")), test::readTree(cwd.filePath("basic"))),
        "");
}

TEST(CliExtract, RefusesBadUsageAndBadImages)
{
    QTemporaryDir dir;
    test::writeAll(dir.filePath("small.iso"), QByteArray(1000, 'x'));
    // Code 2 marks a refused command line, 1 a run that failed on its image. Each upload row
    // breaks one rule: no --host, a port above 65535, a folder pause below zero or not a number,
    // and time limits of 0 and 3601, both out of range.
    struct Case {
        QStringList args;
        int code;
    } cases[] = {
        {{"extract"}, 2},
        {{"extract", test::fixturePath("basic.iso"), "--title", QString(41, 'x'), "-C", dir.filePath("o1")}, 2},
        {{"extract", dir.filePath("small.iso"), "-C", dir.filePath("o2")}, 1},
        {{"extract", dir.filePath("missing.iso"), "-C", dir.filePath("o3")}, 1},
        {{"upload", test::fixturePath("basic.iso"), "--user", "u", "--partition", "/", "--game-dir", "g"}, 2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1:99999", "--user", "u", "--partition", "/",
          "--game-dir", "g"},
         2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--folder-pause", "-1"},
         2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--folder-pause", "soon"},
         2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--connect-timeout", "0"},
         2},
        {{"upload", test::fixturePath("basic.iso"), "--host", "127.0.0.1", "--user", "u", "--partition", "/",
          "--game-dir", "g", "--timeout", "3601"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = zivu(c.args, dir.path());
        EXPECT_EQ(r.code, c.code);
        EXPECT_FALSE(r.err.trimmed().isEmpty());
        // trimmed() drops the final newline, so a count of 0 means one line. The check before it
        // keeps an empty stderr from passing as one.
        EXPECT_EQ(r.err.trimmed().count('\n'), 0) << "one line: " << r.err.toStdString();
    }
}

TEST(CliExtract, CtrlCTakesTheAbortEndingWithExitCode130)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("tree"));
    // resize gives each file 1 GiB without writing data, so the tree is made quickly while the
    // extraction still has 4 GiB to go through.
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
    // Gives each test a server and a root of its own. When the ASSERT fails in SetUp, gtest skips
    // the test body, so no test runs against port 0.
    void SetUp() override
    {
        QDir(root_.path()).mkpath("E/Games");
        port_ = server_.start("tests/support/pyftpd.py",
                              {"--root", root_.path(), "--user", "xbox", "--password", "pa ss"});
        ASSERT_NE(port_, 0);
    }
    // The image has to stay at index 1, where the test with the Latin-1 name replaces it. Callers
    // append their options to the returned list and must add a source for the password, as none is
    // given here. The summary test takes --quiet out again.
    QStringList args(const QString& game) const
    {
        return {"upload",      test::fixturePath("basic.iso"),
                "--host",      QString("127.0.0.1:%1").arg(port_),
                "--user",      "xbox",
                "--partition", "/E/Games",
                "--game-dir",  game,
                "--quiet"};
    }
    // Declared before server_ so that it is destroyed after it: the folder outlives the server
    // object that uses it.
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
    const Result fromEnv = zivu(args("B") << "--passive"
                                          << "--folder-pause"
                                          << "0",
                                {}, {}, env);
    EXPECT_EQ(fromEnv.code, 0) << fromEnv.err.toStdString();
    EXPECT_TRUE(QFile::exists(root_.filePath("E/Games/B/media/zeta.dat")));

    const Result asArgument = zivu(args("C") << "--password"
                                             << "pa ss",
                                   {}, {}, envWithout("ZIVU_PASSWORD"));
    EXPECT_EQ(asArgument.code, 2) << "there is no password option";

    const Result wrong = zivu(args("D") << "--password-stdin", {}, "wrong\n", envWithout("ZIVU_PASSWORD"));
    EXPECT_EQ(wrong.code, 1);
    EXPECT_FALSE(wrong.err.contains("wrong"));
    EXPECT_FALSE(QFile::exists(root_.filePath("E/Games/D")));
}

TEST_F(CliUpload, TitleReachesTheConsole)
{
    const Result r = zivu(args("T") << "--password-stdin"
                                    << "--title"
                                    << "Renamed",
                          {}, "pa ss\n");
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    const QByteArray xbe = test::readAll(root_.filePath("E/Games/T/default.xbe"));
    EXPECT_EQ(xbe.size(), 4096);
    // The title is UTF-16 with the low byte first: 7 letters take 14 bytes, and two zero bytes
    // after them make 16. The length must be given because the text holds zero bytes, at which a
    // conversion without it would stop.
    EXPECT_TRUE(xbe.contains(QByteArray("R\0e\0n\0a\0m\0e\0d\0\0\0", 16)));
}

// Every run ends with what it did, on stdout; --quiet keeps it quiet.
TEST_F(CliUpload, EveryRunEndsWithASummaryOfWhatItDid)
{
    QTemporaryDir out;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZIVU_PASSWORD", "pa ss");
    QStringList upload = args("S");
    upload.removeAll("--quiet");
    struct Case {
        const char* name;
        QStringList args;
        QList<QByteArray> lines; // each must stand on a line of its own
    } cases[] = {
        {"Extract",
         {"extract", test::fixturePath("basic.iso"), "-C", out.filePath("x")},
         {"Summary: 15 files, 5 folders, 26660 bytes written in "}},
        {"Upload",
         upload << "--folder-pause"
                << "0",
         {"Summary: 15 files, 5 folders, 26660 bytes sent in ", "The console confirmed the sizes of 15 of 15 files."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = zivu(c.args, {}, {}, env);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        for (const QByteArray& want : c.lines) {
            // The leading newline makes the text start a line, and at is the index of that
            // newline. With it at 10 and the next one at 60, mid(11, 49) gives the line without
            // either newline.
            const qsizetype at = r.out.indexOf("\n" + want);
            ASSERT_GE(at, 0) << want.toStdString() << " in\n" << r.out.toStdString();
            const QByteArray line = r.out.mid(at + 1, r.out.indexOf('\n', at + 1) - at - 1);
            // A text that ends in " in " is only the start of its line, because time and speed
            // differ from run to run; the pattern checks the rest. Other texts must be the whole
            // line.
            if (!want.endsWith(" in ")) {
                EXPECT_EQ(line, want);
                continue;
            }
            EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(QString::fromUtf8(want)) +
                                           "\\d\\d:\\d\\d:\\d\\d, [0-9.]+ KB/s$")
                            .match(QString::fromUtf8(line))
                            .hasMatch())
                << line.toStdString();
        }
        EXPECT_FALSE(r.err.contains("Summary")) << "stderr holds errors and the terminal line only";
        // Off a terminal: a plain line for each file, no line drawn over itself.
        const QRegularExpression fileLine(R"(^Extracting .* \(\d+\) bytes\.\.\.$)");
        EXPECT_EQ(QString::fromUtf8(r.out).split('\n').filter(fileLine).size(), 15) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains('\r') || r.err.contains('\r')) << "no redrawn line off a terminal";
        // A second run into the same place would meet the first run's files, so folder x becomes q
        // and game folder S becomes Q. The pattern ^S$ matches only an entry that is S as a whole,
        // which leaves other arguments with an S in them alone.
        QStringList again = c.args; // into a folder of its own
        again.replaceInStrings(QRegularExpression("^S$"), "Q").replaceInStrings(out.filePath("x"), out.filePath("q"));
        const Result quiet = zivu(again << "--quiet", {}, {}, env);
        EXPECT_EQ(quiet.code, 0) << quiet.err.toStdString();
        EXPECT_EQ(quiet.out, QByteArray());
    }
}

// Runs zivu with a terminal as its stdin, stdout and stderr; all it wrote, in order.
test::ProcessResult underTerminal(const QStringList& args, const QProcessEnvironment& env)
{
    // pty.fork gives the child a terminal of its own, and the child becomes zivu through execv.
    // The parent reads to the end, which Linux reports as an OSError once the child's side is
    // closed, and only then collects the exit status. The order matters: a child that filled the
    // terminal's buffer would wait for a reader while the parent waited for its end.
    static const char* const kPty =
        "import os, pty, sys\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    os.execv(sys.argv[1], sys.argv[1:])\n"
        "out = b''\n"
        "while True:\n"
        "    try:\n"
        "        b = os.read(fd, 65536)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not b:\n"
        "        break\n"
        "    out += b\n"
        "sys.stdout.buffer.write(out)\n"
        "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n";
    // With -c Python sets argv[0] to -c, so zivu's path is argv[1] and its arguments follow. What
    // zivu writes to stderr arrives in out, because the terminal joins both streams.
    return test::runProgram("/usr/bin/python3", QStringList{"-c", kPty, test::binaryPath("zivu")} + args, {}, env, {},
                            60000);
}

// On a terminal an upload to a slow console shows one line that moves while the console
// receives: the file's own percentage, bytes of the total, speed, time and time left.
TEST(CliTerminal, AnUploadShowsOneLineThatMovesAtMostTenTimesASecond)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("tree"));
    // pyftpdlib takes a file's first two limits' worth at once, then pauses about two
    // seconds before the rest.
    for (int i = 0; i < 3; ++i)
        test::writeAll(dir.filePath(QString("tree/part%1.bin").arg(i)), QByteArray(500000, char('a' + i)));
    packImage(dir.filePath("tree"), dir.filePath("slow.iso"));
    QDir(dir.path()).mkpath("root/E");
    test::ScriptServer server;
    const quint16 port = server.start("tests/support/pyftpd.py", {"--root", dir.filePath("root"), "--user", "xbox",
                                                                  "--password", "xbox", "--read-limit", "150000"});
    ASSERT_NE(port, 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZIVU_PASSWORD", "xbox");
    QElapsedTimer took;
    took.start();
    const test::ProcessResult r = underTerminal({"upload", dir.filePath("slow.iso"), "--host",
                                                 QString("127.0.0.1:%1").arg(port), "--user", "xbox", "--partition",
                                                 "/E", "--game-dir", "G", "--folder-pause", "0", "-C", dir.path()},
                                                env);
    const double seconds = static_cast<double>(took.elapsed()) / 1000.0;
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(QFileInfo(dir.filePath("root/E/G/part2.bin")).size(), 500000);
    ASSERT_GT(seconds, 2.0) << "the server received slowly";

    // Each redraw starts with a carriage return and ends by clearing the rest of the line.
    const QRegularExpression drawn(
        R"(\r(\S+) (\d+)%  (\d+) Kb of (\d+) Kb  ([0-9.]+) KB/s  (\d\d:\d\d:\d\d)(  ETA \d\d:\d\d:\d\d)?\x1b\[K)");
    std::vector<int> totals;
    std::vector<QString> files;
    int redraws = 0, withEta = 0;
    // Group 1 is the file, 2 its percentage, 3 and 4 the amounts done and in total, and 7 the time
    // left, empty while it is not shown. The terminal turns a newline into a carriage return and a
    // newline; such a pair is not counted as a redraw, since the pattern wants a name right after
    // the carriage return.
    for (auto it = drawn.globalMatch(QString::fromUtf8(r.out)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        ++redraws;
        EXPECT_LE(m.captured(2).toInt(), 100);
        // 3 files of 500000 bytes make 1500000 bytes, which divided by 1024 and rounded down is
        // 1464.
        EXPECT_EQ(m.captured(4).toInt(), 1464) << "the total is the image's bytes";
        totals.push_back(m.captured(3).toInt());
        files.push_back(m.captured(1));
        withEta += m.captured(7).isEmpty() ? 0 : 1;
    }
    ASSERT_GE(redraws, 3) << r.out.toStdString();
    // The 2 leaves room for draws at the start and the end: a run of 4 s may show up to 42.
    EXPECT_LE(redraws, seconds * 10 + 2) << "at most ten redraws a second";
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end())) << "the bytes done never go back";
    EXPECT_GE(std::set<int>(totals.begin(), totals.end()).size(), 3u)
        << "the bytes done move while the console receives";
    EXPECT_GE(std::set<QString>(files.begin(), files.end()).size(), 2u) << "the line names the file being sent";
    EXPECT_GT(withEta, 0) << "the time left is shown once something is done";
    EXPECT_TRUE(r.out.contains("Summary: 3 files, 0 folders, 1500000 bytes sent in ")) << r.out.toStdString();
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

// Looks at the condition before the clock, so one that already holds succeeds even with a limit of
// 0. The condition is called again about every 5 ms and should be cheap and without side effects.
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
    // 2000000000 is below 2^32 and fits the 32-bit size. The file starts at sector 100, byte
    // 204800, so the image is 2000204800 bytes long. No data is put there; the table entry alone
    // gives the file its size.
    const std::uint32_t size = 2000u * 1000u * 1000u;
    test::ImageBuilder b(100ull * 2048 + size);
    b.descriptor(33, 2048).table(33, test::chainTable({test::file("big.bin", size, 100)}));
    b.writeTo(path);
    return path;
}

// The state the run must be in when the signal arrives. It selects the server's fault, the
// condition waited for and the leftovers checked afterwards, so a new value has to be considered
// in each of these places.
enum class Phase {
    UploadSilentStor, // no reply to STOR at all
    UploadNo226,      // 150, the data taken unread, then silence: a cut STOR may be followed by its DELE
    UploadNo226Dele,  // the same, but the console answers the DELE of the partial file
    LocalCopy,
};

// name becomes a part of the gtest name, so it must be unique and consist of letters, digits or
// underscores. signame is the text expected in zivu's message.
struct SignalCase {
    const char* name;
    int signo;
    const char* signame;
    int count; // signals sent, 200 ms apart
    Phase phase;
};

// gtest finds this function by argument-dependent lookup in the namespace of SignalCase; without
// it a failure would print the struct as raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliSignals : public ::testing::TestWithParam<SignalCase> {};

// Starts a run, waits until it has reached the wanted phase, sends the signal and then checks exit
// code, time, messages and what is left on disk. TMPDIR is an empty folder that belongs to the
// test, so whatever appears in it comes from the run.
TEST_P(CliSignals, EndTheRunCleanlyWithTheSignalsExitCode)
{
    const SignalCase& c = GetParam();
    QTemporaryDir dir;
    const QString tmp = dir.filePath("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    test::ScriptServer server;
    QProcess p;
    QStringList args;
    std::function<bool()> busy;
    const QString out = dir.filePath("out");
    if (c.phase != Phase::LocalCopy) {
        const QString log = dir.filePath("ftp.log");
        // With STOR silent the client waits for the reply that opens the transfer; with
        // --stall-stor it waits for the one that ends it. If DELE is silent as well, removing the
        // partial file can stall too, and the second signal arrives in that state.
        const QStringList fault = c.phase == Phase::UploadSilentStor ? QStringList{"--silent", "STOR"}
                                  : c.phase == Phase::UploadNo226    ? QStringList{"--stall-stor", "--silent", "DELE"}
                                                                     : QStringList{"--stall-stor"};
        const quint16 port = server.start("tests/support/console_ftpd.py",
                                          QStringList{"--log", log, "--time-limit", "30"} + fault);
        ASSERT_NE(port, 0);
        // The reply time limit is far longer than the wait the signal must cut.
        args = {"upload",
                test::fixturePath("basic.iso"),
                "--host",
                QString("127.0.0.1:%1").arg(port),
                "--user",
                "xbox",
                "--partition",
                "/",
                "--game-dir",
                "g",
                "--password-stdin",
                "--folder-pause",
                "0",
                "--timeout",
                "30"};
        // Copies log because busy outlives this block; a reference would dangle by the time
        // waitFor calls it.
        busy = [log] { return test::readAll(log).contains("STOR "); };
    } else {
        args = {"extract", writeBigImage(dir.filePath("big.iso")), "-C", out};
        // Named or not (an unnamed file shows only among the process's descriptors): the
        // copy has begun once a file below the output folder grows.
        busy = [out, &p] {
            // p is held by reference because the process starts only later, so its id has to be
            // read at each call. This loop finds files that have a name below out.
            for (const QString& name : entriesOf(out))
                if (QFileInfo(out + "/" + name).size() > 0)
                    return true;
            // Each entry of /proc/PID/fd is a link to an open file. For an unnamed file the link
            // still reads like a path below out, though nothing exists under that path. Asking for
            // the size through the fd entry reaches the open file itself.
            const QString fds = QString("/proc/%1/fd").arg(p.processId());
            for (const QString& fd : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
                const QString target = QFile::symLinkTarget(fds + "/" + fd);
                if (target.startsWith(out + "/") && QFileInfo(fds + "/" + fd).size() > 0)
                    return true;
            }
            return false;
        };
    }
    p.setProcessEnvironment(envWithTmp(tmp));
    p.start(test::binaryPath("zivu"), args);
    ASSERT_TRUE(p.waitForStarted(5000));
    p.write("xbox\n");
    p.waitForBytesWritten(5000);
    ASSERT_TRUE(waitFor(busy, 10000)) << p.readAllStandardError().toStdString();
    if (c.phase == Phase::UploadNo226 || c.phase == Phase::UploadNo226Dele)
        QThread::msleep(200); // the file is sent; the wait for its 226 has begun
    if (c.phase != Phase::LocalCopy) {
        // Shows that the folder exists now. Otherwise the later check for an empty tmp would also
        // pass for a run that had not made one.
        EXPECT_EQ(entriesOf(tmp).size(), 1) << "the run's work folder is there while it runs";
    }
    QElapsedTimer sent;
    sent.start();
    // The pause comes before the second signal, so with a count of 2 the measured time includes
    // 200 ms of it. A second signal must not cut the orderly end short: the same exit code and
    // clean-up are expected as after one.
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
    // 128 plus the signal's number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP. The program
    // returns this value itself; a process killed by the signal would show as CrashExit in the
    // check above.
    EXPECT_EQ(p.exitCode(), 128 + c.signo) << err.toStdString();
    // Far below the 30 s given with --timeout, so a run that sits out the missing reply fails
    // here.
    EXPECT_LT(took, 1500) << "the signal cuts the wait or the copy";
    EXPECT_TRUE(err.contains(QByteArray("interrupted (") + c.signame + ")")) << err.toStdString();
    EXPECT_FALSE(err.contains("Press OK")) << "the window's words stay in the window";
    const QByteArray said = p.readAllStandardOutput();
    EXPECT_FALSE(said.contains("Press OK")) << said.toStdString();
    EXPECT_TRUE(
        said.contains(c.phase == Phase::LocalCopy ? "Extraction aborted by the user." : "Upload aborted by the user"))
        << "the CLI's own words for what it stopped: " << said.toStdString();
    EXPECT_EQ(entriesOf(tmp), QStringList()) << "the work folder is removed";
    if (c.phase == Phase::UploadNo226Dele) {
        // The console holds a partial file under the name the STOR gave it: it must go.
        QList<QByteArray> stored;
        for (const QByteArray& line : test::readAll(dir.filePath("ftp.log")).split('\n'))
            if (line.startsWith("STOR ") || line.startsWith("DELE "))
                stored << line;
        ASSERT_GE(stored.size(), 2) << "no DELE after the cut STOR";
        // mid(5) drops STOR and its space: after STOR default.xbe the last entry must be DELE
        // default.xbe. The last two entries are enough because no other STOR may follow the
        // interrupted one.
        EXPECT_EQ(stored.last(), "DELE " + stored[stored.size() - 2].mid(5));
    }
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
                      SignalCase{"TermDuring226WaitDeletesThePartialFile", SIGTERM, "SIGTERM", 1,
                                 Phase::UploadNo226Dele},
                      SignalCase{"IntDuringLocalCopy", SIGINT, "SIGINT", 1, Phase::LocalCopy},
                      SignalCase{"TermDuringLocalCopy", SIGTERM, "SIGTERM", 1, Phase::LocalCopy},
                      SignalCase{"HupDuringLocalCopy", SIGHUP, "SIGHUP", 1, Phase::LocalCopy},
                      SignalCase{"SecondIntDuringLocalCopy", SIGINT, "SIGINT", 2, Phase::LocalCopy}),
    [](const ::testing::TestParamInfo<SignalCase>& test) { return std::string(test.param.name); });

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
        // Holds default.xbe and media. Comparing with it at the end shows that both are still
        // there and that the folder made by the run is gone.
        const QStringList before = entriesOf(work);
        const Result r = zivu(args(c.code == 0 ? "W" : "X") << "--password-stdin"
                                                            << "-C" << work,
                              {}, c.password, envWithout("ZIVU_PASSWORD"));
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
    // Byte E9 is é in Latin-1. In UTF-8 it opens a sequence of three bytes, and the dot after it
    // cannot continue one, so the name is not valid UTF-8. The data lies at sectors 50 and 51, and
    // the sizes 5 and 3 match the texts put there.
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
    // Nothing opens the other end of this pipe, so a blocking open for reading would wait for a
    // writer without end.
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
        // The test starts no server for port 1. The error expected is the one about the image, so
        // an upload that tried to connect first would show a different one.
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
            // These are the system's texts for ENOENT, EINVAL and EEXIST. None of them describes a
            // pipe, a device or a wrong size, so seeing one would mean that the error number of
            // some other call was reported.
            for (const char* stale : {"No such file", "Invalid argument", "File exists"})
                EXPECT_FALSE(err.contains(stale)) << err.toStdString();
            EXPECT_FALSE(QFile::exists(dir.filePath("out")));
            EXPECT_FALSE(QFile::exists(dir.filePath("work")));
            EXPECT_EQ(entriesOf(tmp), QStringList());
        }
    }
}

// ---------------------------------------------------------------- names checked first

using NamedFiles = std::vector<std::pair<std::string, QByteArray>>;

// An image of these files in the root and in a folder "sub", built entry by entry, so it
// may hold names no packer would write.
QString namesImage(const QString& path, const NamedFiles& root, const NamedFiles& sub)
{
    // The root's table is at sector 33, that of sub at 40, and file data starts at 100, which
    // leaves room for 100 files of one sector. Each file gets a single sector, so content over
    // 2048 bytes runs into the next file's and fits only for the last one. Both calls of entries
    // share the counter, so the files of sub follow those of the root.
    test::ImageBuilder b(200 * 2048);
    std::uint32_t sector = 100;
    auto entries = [&](const NamedFiles& files) {
        std::vector<test::RawEntry> out;
        for (const auto& [name, bytes] : files) {
            b.put(sector * 2048ull, bytes);
            out.push_back(test::file(name, static_cast<std::uint32_t>(bytes.size()), sector++));
        }
        return out;
    };
    std::vector<test::RawEntry> top = entries(root);
    top.push_back(test::dir("sub", 40));
    b.descriptor(33, 2048).table(33, test::chainTable(top)).table(40, test::chainTable(entries(sub)));
    b.writeTo(path);
    return path;
}

TEST(CliNames, LocalExtractionKeepsNamesEqualButForCase)
{
    QTemporaryDir dir;
    const QString image = namesImage(dir.filePath("case.iso"), {{"Game.xbe", "first"}, {"GAME.XBE", "second"}},
                                     {{"readme", "r"}, {"README", "R"}});
    const Result r = zivu({"extract", image, "-C", dir.filePath("out"), "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Holds only if the temporary folder is on a file system that tells upper from lower case;
    // elsewhere the second file of a pair would replace the first.
    EXPECT_EQ(test::readAll(dir.filePath("out/Game.xbe")), "first");
    EXPECT_EQ(test::readAll(dir.filePath("out/GAME.XBE")), "second");
    EXPECT_EQ(test::readAll(dir.filePath("out/sub/readme")), "r");
    EXPECT_EQ(test::readAll(dir.filePath("out/sub/README")), "R");
}

TEST(CliNames, UnusableNamesStopAnExtractionBeforeItsFolderIsMade)
{
    QTemporaryDir dir;
    const QString image = namesImage(dir.filePath("bad.iso"), {{"first.txt", "1"}},
                                     {{"..", "up"}, {"a\\b", "x"}, {"ok", "y"}});
    const Result r = zivu({"extract", image, "-C", dir.filePath("out")});
    EXPECT_EQ(r.code, 1);
    // The two names counted are .. and a\b, while ok and first.txt are usable. The four
    // backslashes in the literal below are two in the output, for the single one in the name.
    EXPECT_TRUE(r.err.contains("(2)")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("sub/.. (not usable as a file name)")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("sub/a\\\\b")) << "backslashes shown doubled: " << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out"))) << "nothing made, not even the folder";
}

// Refused uploads never reach the console: its log shows no connection at all, while the
// same server logs the runs that go ahead.
TEST(CliNames, UploadRefusalsComeBeforeAnyConnection)
{
    QTemporaryDir dir;
    const QString log = dir.filePath("console.log");
    test::ScriptServer server;
    const quint16 port = server.start("tests/support/console_ftpd.py",
                                      {"--log", log, "--password", "pw", "--time-limit", "60"});
    ASSERT_NE(port, 0);
    const QString caseImage = namesImage(dir.filePath("case.iso"), {{"Game.xbe", "first"}, {"GAME.XBE", "second"}}, {});
    // 43 letters are one byte over the limit of 42, and the question mark is refused too, so the
    // message has to count both problems instead of stopping at the first.
    const QString longImage = namesImage(dir.filePath("long.iso"), {{std::string(43, 'L'), "x"}}, {{"what?", "y"}});
    const QString unsafeImage = namesImage(dir.filePath("unsafe.iso"), {{"fine", "x"}}, {{".", "y"}});
    const QString basic = test::fixturePath("basic.iso");
    struct Case {
        const char* what;
        QString image;
        QString game;
        // Switches off the console's rules on case, length and characters. Names that no file can
        // have and an empty game folder are refused even then.
        bool noConsoleCheck;
        bool connects;
        QByteArray error; // part of the refusal
    };
    const Case cases[] = {
        {"names equal but for case", caseImage, "Game", false, false,
         "GAME.XBE (equal to Game.xbe when case is ignored)"},
        {"long name and a question mark", longImage, "Game", false, false, "(2)"},
        {"empty game folder", basic, "", false, false, "The game folder name is empty."},
        {"game folder with a colon", basic, "Halo: CE", false, false, "Halo: CE"},
        {"game folder of 43 bytes", basic, QString(43, u'g'), false, false, "longer than 42 bytes"},
        {"unsafe image name, console rules off", unsafeImage, "Game", true, false, "sub/. (not usable"},
        {"unsafe game folder, console rules off", basic, "..", true, false, "not usable as a file name"},
        {"empty game folder, console rules off", basic, "", true, false, "The game folder name is empty."},
        {"names equal but for case, console rules off", caseImage, "Game", true, true, {}},
        {"game folder with a colon, console rules off", basic, "Halo: CE", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows over the whole loop, so its size before a run marks where that run's lines
        // begin. The same number names the work folder: it changes after a run that connected,
        // while a refused run leaves neither log lines nor a folder, so the next row can use the
        // name again.
        const qint64 before = QFileInfo(log).size();
        QStringList args = {"upload",
                            c.image,
                            "--host",
                            QString("127.0.0.1:%1").arg(port),
                            "--user",
                            "xbox",
                            "--partition",
                            "/E",
                            "--game-dir",
                            c.game,
                            "--password-stdin",
                            "--folder-pause",
                            "0",
                            "--quiet",
                            "-C",
                            dir.filePath(QString("work-%1").arg(before))};
        if (c.noConsoleCheck)
            args << "--no-console-check";
        const Result r = zivu(args, {}, "pw\n", envWithout("ZIVU_PASSWORD"));
        const QByteArray logged = test::readAll(log).mid(before);
        if (c.connects) {
            EXPECT_TRUE(logged.contains("-- connected")) << r.err.toStdString();
            EXPECT_TRUE(logged.contains("USER xbox"));
            continue;
        }
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
        EXPECT_EQ(r.err.trimmed().count('\n'), 0) << "one line: " << r.err.toStdString();
        EXPECT_EQ(logged, QByteArray()) << "the console heard from the run";
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QString("work-%1").arg(before)))) << "a work folder was made";
    }
}

// The stored name "DEFAULT.XBE", a zero byte and more is DEFAULT.XBE everywhere: on disk
// and for the title rename.
TEST(CliNames, ZeroByteEndsTheNameForTheFileAndItsTitle)
{
    QTemporaryDir dir;
    // The length of 16 covers the 11 characters of DEFAULT.XBE, the zero byte and the 4 after it.
    // Without it the string would end at the zero byte and the case would not be tested.
    const QString image = namesImage(dir.filePath("zero.iso"),
                                     {{std::string("DEFAULT.XBE\0junk", 16), test::makeXbe("Old Title")}}, {});
    const Result r = zivu({"extract", image, "-C", dir.filePath("out"), "--title", "Renamed", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(QDir(dir.filePath("out")).entryList(QDir::Files), QStringList({"DEFAULT.XBE"}));
    const QByteArray xbe = test::readAll(dir.filePath("out/DEFAULT.XBE"));
    EXPECT_TRUE(xbe.contains(QByteArray("R\0e\0n\0a\0m\0e\0d\0\0\0", 16)));
    EXPECT_FALSE(xbe.contains(QByteArray("O\0l\0d\0", 6)));
}

// The names are checked before the password is asked for: a refused upload needs none.
// The process runs in a session of its own, so no terminal could answer a prompt.
TEST(CliNames, RefusedUploadAsksForNoPassword)
{
    QTemporaryDir dir;
    auto run = [&](const QString& image) {
        QProcess p;
        p.setProcessEnvironment(envWithout("ZIVU_PASSWORD"));
        // Runs in the child before the program is started. A process in a new session has no
        // controlling terminal, so opening /dev/tty for a prompt fails.
        p.setChildProcessModifier([] { ::setsid(); });
        p.start(test::binaryPath("zivu"), {"upload", image, "--host", "127.0.0.1:9", "--user", "xbox", "--partition",
                                           "/E", "--game-dir", "Game"});
        EXPECT_TRUE(p.waitForStarted(5000));
        // Puts stdin at its end, so that a read from it returns at once instead of waiting.
        p.closeWriteChannel();
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
        }
        return Result{p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
    };
    const Result refused = run(
        namesImage(dir.filePath("case.iso"), {{"Game.xbe", "first"}, {"GAME.XBE", "second"}}, {}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.contains("equal to Game.xbe when case is ignored")) << refused.err.toStdString();
    // Without a finding the same call wants a password and has no way to get one.
    const Result clean = run(namesImage(dir.filePath("clean.iso"), {{"Game.xbe", "first"}}, {}));
    // Code 2 here against 1 above: this run got past the names and stopped at the password, which
    // shows that the names are checked first.
    EXPECT_EQ(clean.code, 2);
    EXPECT_TRUE(clean.err.contains("no password")) << clean.err.toStdString();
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
    // With --no-size the listing is left as a way to learn a size. With --no-list as well there is
    // none, and code 3 tells this apart from a success and from a failure. --short-read 100 makes
    // a size differ, which counts as a failure.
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

// A listing that trickles one line every 0.2 s and never ends: the size check of a plain
// upload, and a resume's look at a folder, give up after the time limit, not never.
TEST(CliUploadSizes, ATrickledListingEndsTheRunWithinTheTimeLimit)
{
    struct Case {
        const char* name;
        QStringList flags;
        QStringList options;
    };
    const Case cases[] = {
        {"SizeCheck", {}, {}},
        {"Resume", {"--mkd-exists", "G"}, {"--resume"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        test::ScriptServer server;
        // The client's limit of 1 s has to cover the listing as a whole. Lines arrive every 0.2 s,
        // so a limit that started again with each line would never run out.
        const quint16 port = server.start(
            "tests/support/console_ftpd.py",
            QStringList{"--log", dir.filePath("log"), "--time-limit", "60", "--mlsd", "--trickle-listing", "0.2"} +
                c.flags);
        ASSERT_NE(port, 0);
        QElapsedTimer timer;
        timer.start();
        const Result r = zivu(QStringList{"upload", test::fixturePath("basic.iso"), "--host",
                                          QString("127.0.0.1:%1").arg(port), "--user", "xbox", "--partition",
                                          "/E/Games", "--game-dir", "G", "--folder-pause", "0", "--timeout", "1",
                                          "--password-stdin", "--quiet"} +
                                  c.options,
                              {}, "xbox\n", envWithout("ZIVU_PASSWORD"));
        // Leaves time for the login and the transfers before the listing, yet stays well below the
        // 60 s that zivu() allows, so the program has to end by itself.
        EXPECT_LT(timer.elapsed(), 10000) << "the listing was waited for without end";
        EXPECT_EQ(r.code, 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("The console's data for MLSD did not end within 1")) << r.err.toStdString();
    }
}

} // namespace
} // namespace zivu
