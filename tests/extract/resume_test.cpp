// SPDX-License-Identifier: MIT
// Uploads cut at a point, then taken up again with --resume, against real servers: the
// console's tree must end equal to the image, with only what was missing sent.
#include "image/image_writer.h"
#include "text/message_table.h"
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
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <signal.h>

namespace zivu {
namespace {

// A packed image of a tree with nested folders, empty files and files of many reads.
class ResumeImage {
public:
    ResumeImage()
    {
        std::mt19937 gen(11);
        const auto put = [&](const QString& path, int size) {
            test::writeAll(tree(path), test::randomBytes(size, gen));
        };
        put(".cfg", 40); // names some consoles leave out of their listings
        put(".dot/inside.bin", 5000);
        put("a.bin", 200000);
        put("b.txt", 10);
        put("empty.dat", 0);
        for (int i = 0; i < 6; ++i)
            put(QStringLiteral("media/m%1.bin").arg(i), 30000 + i * 7001);
        put("media/sub/s0.bin", 150000);
        put("media/sub/s1.txt", 3);
        put("media/sub/deep/d0.bin", 90000);
        put("media/sub/deep/d1.dat", 0);
        QDir().mkpath(tree("media/sub/deep/hollow")); // an empty folder
        for (int i = 0; i < 5; ++i)
            put(QStringLiteral("data/x%1.bin").arg(i), 20000 + i * 13);
        put("data/more/y.bin", 120000);
        put("z.bin", 150000);
        packImage(tree(""), image());
    }
    QString tree(const QString& path) const { return dir_.filePath("tree/" + path); }
    QString image() const { return dir_.filePath("image.iso"); }
    int folders() const { return 7; }

private:
    QTemporaryDir dir_;
};

enum class Server { Pyftpd, Console };
enum class Cut { ServerDrops, KillZivu };

struct ResumeCase {
    const char* name;
    Server server;
    bool passive;
    Cut cut;
    QStringList consoleFlags; // beyond the console's own: a tree on disk, no PASV
};

void PrintTo(const ResumeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Command lines of the server's log from `from` on; connection events left out.
QList<QByteArray> commandsSince(const QString& log, qsizetype from)
{
    QList<QByteArray> out;
    for (const QByteArray& line : test::readAll(log).mid(from).split('\n'))
        if (!line.isEmpty() && !line.startsWith("-- "))
            out << line;
    return out;
}

// The arguments of one verb's lines, sorted.
QList<QByteArray> arguments(const QList<QByteArray>& commands, const QByteArray& verb)
{
    QList<QByteArray> out;
    for (const QByteArray& c : commands)
        if (c.startsWith(verb + ' '))
            out << c.mid(verb.size() + 1);
    std::sort(out.begin(), out.end());
    return out;
}

QByteArray baseName(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

class ResumeRun : public ::testing::TestWithParam<ResumeCase> {
protected:
    void SetUp() override
    {
        const ResumeCase& c = GetParam();
        QDir(root_.path()).mkpath("E/Games");
        QDir().mkpath(tmp());
        if (c.server == Server::Pyftpd) {
            port_ = server_.start("tests/support/pyftpd.py", {"--root", root_.path(), "--user", "xbox", "--password",
                                                              "xbox", "--log", log(), "--time-limit", "110"});
        } else {
            QStringList flags = {"--log", log(), "--root", root_.path(), "--tree", "--no-pasv", "--time-limit", "110"};
            if (c.cut == Cut::ServerDrops)
                flags << "--drop-after-stors"
                      << "7";
            port_ = server_.start("tests/support/console_ftpd.py", flags + c.consoleFlags);
        }
        ASSERT_NE(port_, 0);
    }
    QString tmp() const { return work_.filePath("tmp"); }
    QString log() const { return work_.filePath("ftp.log"); }
    QString game() const { return root_.filePath("E/Games/G"); }
    QStringList args(bool resume, int folderPause = 0) const
    {
        QStringList a = {"upload",
                         image_.image(),
                         "--host",
                         QStringLiteral("127.0.0.1:%1").arg(port_),
                         "--user",
                         "xbox",
                         "--partition",
                         "/E/Games",
                         "--game-dir",
                         "G",
                         "--password-stdin",
                         "--folder-pause",
                         QString::number(folderPause)};
        if (GetParam().passive)
            a << "--passive";
        if (resume)
            a << "--resume";
        return a;
    }
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove("ZIVU_PASSWORD");
        e.insert("TMPDIR", tmp()); // a killed run leaves its work folder here
        return e;
    }
    test::ProcessResult zivu(const QStringList& a) const
    {
        return test::runProgram(test::binaryPath("zivu"), a, QByteArray("xbox\n"), env(), QString(), 60000);
    }
    qsizetype logSize() const { return test::readAll(log()).size(); }
    int storsSince(qsizetype from) const { return arguments(commandsSince(log(), from), "STOR").size(); }

    // The first upload, cut at a point; the console then holds part of the tree.
    void cutUpload()
    {
        if (GetParam().cut == Cut::ServerDrops) {
            const test::ProcessResult r = zivu(args(false));
            EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
            return;
        }
        // Folder pauses keep the run going well past the moment of the kill.
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(test::binaryPath("zivu"), args(false, 150));
        ASSERT_TRUE(p.waitForStarted(5000));
        p.write("xbox\n");
        p.waitForBytesWritten(5000);
        QElapsedTimer t;
        t.start();
        while (storsSince(0) < 9 && t.elapsed() < 20000 && p.state() == QProcess::Running)
            QThread::msleep(2);
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << "killed mid-run, not ended";
    }

    const ResumeImage image_;
    QTemporaryDir root_;
    QTemporaryDir work_;
    test::ScriptServer server_;
    quint16 port_ = 0;
};

TEST_P(ResumeRun, CutThenResumeSendsOnlyWhatIsMissingAndASecondResumeNothing)
{
    const test::Tree want = test::readTree(image_.tree(""));
    cutUpload();
    test::Tree held = test::readTree(game());
    ASSERT_NE(test::diffTrees(want, held), "") << "the cut left the upload unfinished";
    ASSERT_GT(held.size(), 3u) << "and came after some files went up";

    // A file the console holds whole is changed to another size: it must go and come again.
    QByteArray changed;
    for (const auto& [path, item] : held)
        if (!item.isDir && item.size > 1 && want.at(path).size == item.size) {
            changed = path;
            break;
        }
    ASSERT_FALSE(changed.isEmpty());
    test::writeAll(QFileInfo(game() + "/" + QString::fromUtf8(changed)).filePath(), "x");
    held = test::readTree(game());

    // What the resume must send: files missing or of another size; what it must delete:
    // those of another size; what it must make: the folders missing.
    // A console whose listings leave out dot names is asked MKD of such a folder too: its
    // refusal and a CWD that works say it exists.
    // Without any listing every folder is asked with MKD: a CWD into one that is missing
    // moves some consoles' working folder all the same.
    const bool hidesDots = GetParam().consoleFlags.contains("--hide-dot");
    const bool unlisted = GetParam().consoleFlags.contains("--no-list");
    const auto askedByMkd = [&](const QByteArray& path) {
        return unlisted || (hidesDots && baseName(path).startsWith('.'));
    };
    QList<QByteArray> missing, wrong, folders, hiddenFolders;
    std::uint64_t presentFiles = 0, presentBytes = 0, files = 0, sentBytes = 0;
    for (const auto& [path, item] : want) {
        const auto it = held.find(path);
        if (item.isDir) {
            if (it == held.end())
                folders << baseName(path);
            else if (askedByMkd(path))
                hiddenFolders << baseName(path);
            continue;
        }
        ++files;
        if (it == held.end()) {
            missing << baseName(path);
            sentBytes += item.size;
        } else if (it->second.size != item.size) {
            missing << baseName(path);
            wrong << baseName(path);
            sentBytes += item.size;
        } else {
            ++presentFiles;
            presentBytes += item.size;
        }
    }
    std::sort(missing.begin(), missing.end());
    std::sort(wrong.begin(), wrong.end());
    std::sort(folders.begin(), folders.end());

    qsizetype from = logSize();
    const test::ProcessResult first = zivu(args(true, 250));
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString() << first.out.toStdString();
    EXPECT_EQ(test::diffTrees(want, test::readTree(game())), "");
    QList<QByteArray> sent = commandsSince(log(), from);
    EXPECT_EQ(arguments(sent, "STOR"), missing) << "only what was missing goes up";
    EXPECT_EQ(arguments(sent, "DELE"), wrong) << "a file of another size goes first";
    QList<QByteArray> made = QList<QByteArray>{"G"} + folders + hiddenFolders;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(arguments(sent, "MKD"), made) << "existing folders are entered only";
    EXPECT_TRUE(arguments(sent, "REST").isEmpty()) << "whole files, never at an offset";
    const qsizetype dele = sent.indexOf("DELE " + baseName(changed));
    EXPECT_GE(dele, 0);
    EXPECT_GT(sent.indexOf("STOR " + baseName(changed), dele), dele) << "DELE, then STOR";
    // Skipped files are not even copied out of the image: only the sent ones are extracted.
    EXPECT_EQ(first.out.count("Extracting "), missing.size()) << first.out.toStdString();
    EXPECT_EQ(first.out.count("On the console already: "), static_cast<qsizetype>(presentFiles));
    const QString firstReport = MessageTable::builtIn().format(
        "Str163", {QString::number(presentFiles), QString::number(presentBytes), QString::number(missing.size()),
                   QString::number(sentBytes)});
    EXPECT_TRUE(first.out.contains(firstReport.toUtf8())) << first.out.toStdString();

    // Nothing left to send: no STOR, no DELE, no MKD but the game folder's, no folder pause.
    from = logSize();
    QElapsedTimer t;
    t.start();
    const test::ProcessResult second = zivu(args(true, 2000));
    EXPECT_LT(t.elapsed(), 6000) << "a folder found existing costs no pause";
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    sent = commandsSince(log(), from);
    EXPECT_EQ(arguments(sent, "STOR"), QList<QByteArray>());
    EXPECT_EQ(arguments(sent, "DELE"), QList<QByteArray>());
    QList<QByteArray> asked{"G"};
    for (const auto& [path, item] : want)
        if (item.isDir && askedByMkd(path))
            asked << baseName(path);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(arguments(sent, "MKD"), asked);
    EXPECT_EQ(test::diffTrees(want, test::readTree(game())), "");
    std::uint64_t total = 0;
    for (const auto& [path, item] : want)
        total += item.isDir ? 0 : item.size;
    const QString report = MessageTable::builtIn().format("Str163",
                                                          {QString::number(files), QString::number(total), "0", "0"});
    EXPECT_TRUE(second.out.contains(report.toUtf8())) << second.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ResumeRun,
    ::testing::Values(
        ResumeCase{"PyftpdlibActiveKilled", Server::Pyftpd, false, Cut::KillZivu, {}},
        ResumeCase{"PyftpdlibPassiveKilled", Server::Pyftpd, true, Cut::KillZivu, {}},
        ResumeCase{"ConsoleListDropped", Server::Console, false, Cut::ServerDrops, {"--no-size"}},
        ResumeCase{"ConsoleListKilled", Server::Console, false, Cut::KillZivu, {"--no-size"}},
        ResumeCase{"ConsoleDosListDropped",
                   Server::Console,
                   false,
                   Cut::ServerDrops,
                   {"--no-size", "--no-feat", "--list-style", "dos"}},
        ResumeCase{"ConsoleSizeOnlyDropped", Server::Console, false, Cut::ServerDrops, {"--no-list"}},
        // As the LithiumX dashboard answers: FEAT's list after a "211 " line, 521
        // for a folder that exists, no dot names listed, one command per segment.
        ResumeCase{"ConsoleQuirksDropped",
                   Server::Console,
                   false,
                   Cut::ServerDrops,
                   {"--console-feat", "--mkd-exists-code", "521", "--hide-dot", "--one-command-per-read"}},
        ResumeCase{"ConsoleMlsdDropped", Server::Console, false, Cut::ServerDrops, {"--mlsd", "--no-size"}}),
    [](const ::testing::TestParamInfo<ResumeCase>& test) { return std::string(test.param.name); });

// The console's file system ignores case, and a listing may name things in another case
// than they were sent: a plain upload's size check and a resume still find them.
TEST(ResumeCase, NamesListedInAnotherCaseAreTheSameNames)
{
    for (const QString& way : {QStringLiteral("--mlsd"), QStringLiteral("--no-feat")}) {
        SCOPED_TRACE(way.toStdString());
        QTemporaryDir root, work;
        QDir(root.path()).mkpath("E/Games");
        test::ScriptServer server;
        const QString log = work.filePath("ftp.log");
        const quint16 port = server.start("tests/support/console_ftpd.py",
                                          {"--log", log, "--root", root.path(), "--tree", "--no-pasv", "--no-size",
                                           "--list-upper", way, "--time-limit", "60"});
        ASSERT_NE(port, 0);
        const ResumeImage image;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("ZIVU_PASSWORD");
        const auto upload = [&](bool resume) {
            QStringList a = {"upload",     image.image(), "--host",           QStringLiteral("127.0.0.1:%1").arg(port),
                             "--user",     "xbox",        "--partition",      "/E/Games",
                             "--game-dir", "G",           "--password-stdin", "--folder-pause",
                             "0"};
            if (resume)
                a << "--resume";
            return test::runProgram(test::binaryPath("zivu"), a, QByteArray("xbox\n"), env, QString(), 60000);
        };
        const test::ProcessResult plain = upload(false);
        EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString() << plain.out.toStdString();
        int files = 0;
        for (const auto& [path, item] : test::readTree(image.tree("")))
            files += item.isDir ? 0 : 1;
        const QString confirmed = QStringLiteral("The console confirmed the sizes of %1 of %1 files.").arg(files);
        EXPECT_TRUE(plain.out.contains(confirmed.toUtf8())) << plain.out.toStdString();

        const qsizetype from = test::readAll(log).size();
        const test::ProcessResult again = upload(true);
        EXPECT_EQ(again.exitCode, 0) << again.err.toStdString() << again.out.toStdString();
        const QList<QByteArray> sent = commandsSince(log, from);
        EXPECT_EQ(arguments(sent, "STOR"), QList<QByteArray>()) << "every file was found";
        EXPECT_EQ(arguments(sent, "MKD"), QList<QByteArray>{"G"}) << "every folder was found";
        EXPECT_EQ(test::diffTrees(test::readTree(image.tree("")), test::readTree(root.filePath("E/Games/G"))), "");
    }
}

// Without --resume an existing game folder ends the run as before, and nothing is sent.
TEST(ResumeRefused, ExistingGameFolderWithoutResumeEndsWithTheMkdError)
{
    QTemporaryDir root, work;
    QDir(root.path()).mkpath("E/Games/G");
    test::ScriptServer server;
    const QString log = work.filePath("ftp.log");
    const quint16 port = server.start("tests/support/console_ftpd.py",
                                      {"--log", log, "--root", root.path(), "--tree", "--no-pasv"});
    ASSERT_NE(port, 0);
    const ResumeImage image;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("ZIVU_PASSWORD");
    const test::ProcessResult r = test::runProgram(
        test::binaryPath("zivu"),
        {"upload", image.image(), "--host", QStringLiteral("127.0.0.1:%1").arg(port), "--user", "xbox", "--partition",
         "/E/Games", "--game-dir", "G", "--password-stdin", "--folder-pause", "0"},
        QByteArray("xbox\n"), env, QString(), 60000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("MKD G: 550")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("--resume")) << "the way on is named";
    EXPECT_EQ(arguments(commandsSince(log, 0), "STOR"), QList<QByteArray>());
    EXPECT_TRUE(QDir(root.filePath("E/Games/G")).isEmpty());
}

} // namespace
} // namespace zivu
