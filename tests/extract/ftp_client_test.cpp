// SPDX-License-Identifier: MIT
#include "extract/ftp_client.h"
#include "extract/ftp_listing.h"
#include "extract/resume.h"
#include "extract/upload_check.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <QScopeGuard>
#include <atomic>
#include <functional>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace zivu {
namespace {

using namespace std::chrono_literals;

// Generous enough for a loaded machine, short enough that a hang fails the test quickly.
constexpr int kFaultReplyTimeoutMs = 1000;
// Five times the reply limit of the login the console tests use, so a fault may cost more than one
// wait in a row, such as one for a transfer and one for the DELE after it. A client that waits out
// a limit of 10 or 20 s still fails the check.
constexpr qint64 kFaultBoundMs = 5000;

// The same seed gives the same bytes, so a failing run can be repeated and an expected value can
// be built again from its seed. The division rounds down and one word is added: size 5 gives 2
// words, 8 bytes, of which the first 5 are kept; size 0 gives one word and an empty array.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    std::vector<quint32> words(std::size_t(size / 4 + 1));
    QRandomGenerator(seed).fillRange(words.data(), qsizetype(words.size()));
    // The size is passed because the data may hold zero bytes, which would end a plain C string.
    // This constructor copies, so the result outlives the vector.
    return QByteArray(reinterpret_cast<const char*>(words.data()), size);
}

// The checks compare std::string because gtest prints it as readable text when they fail. A
// QString becomes UTF-8 here.
std::string str(const QString& s)
{
    return s.toStdString();
}
// Keeps the bytes as they are, with no decoding, so text that is not valid UTF-8 is compared
// unchanged.
std::string str(const QByteArray& b)
{
    return b.toStdString();
}

using test::ScriptServer;

// The work events of uploads, in the order they came.
struct RecordedProgress : TransferProgress {
    // A transfer is open while begins is one more than ends. After each store(), failed or not,
    // the two must be equal again.
    int begins = 0;
    int ends = 0;
    std::uint64_t total = 0;
    // Counts pile up over the uploads that share one recorder, so a test that looks at the counts
    // of a single file gives that file a recorder of its own.
    std::vector<std::uint64_t> counts;
    // Sticky: once an event came at the wrong time it stays true, whatever follows.
    bool outOfOrder = false;

    void workBegin(std::uint64_t totalBytes) override
    {
        // Checked before begins is raised: a begin is in order only when no transfer is open. Two
        // begins in a row make it 1 != 0 at the second and set the flag.
        outOfOrder = outOfOrder || begins != ends;
        ++begins;
        total = totalBytes;
    }
    void work(std::uint64_t countSoFar) override
    {
        // A count is in order only inside one open transfer. A count before the first begin
        // compares 0 with 1 and sets the flag, and so does one after the end.
        outOfOrder = outOfOrder || begins != ends + 1;
        counts.push_back(countSoFar);
    }
    void workEnd() override
    {
        // Must come before ends is raised, since it asks whether a transfer is open at this
        // moment. An end without a begin compares 0 with 1.
        outOfOrder = outOfOrder || begins != ends + 1;
        ++ends;
    }
};

// store() of the file at path, opened here as the run opens it.
void storeFile(FtpClient& client, const QString& path, const QByteArray& remoteName, TransferProgress& progress)
{
    // A failed open gives -1, which goes on to store() as it is: the case of a missing local file
    // expects the client itself to report that, as a Local failure. O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile, such as the server scripts.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // store() reports its failures by throwing, so the descriptor is closed by a guard that also
    // runs while the exception passes through.
    const auto closeFd = qScopeGuard([fd] {
        if (fd >= 0)
            ::close(fd);
    });
    client.store(fd, path, remoteName, progress);
}

// Local source files for uploads. They live in a temporary folder that goes with this object, so a
// path from make() is good only as long as the fixture that holds it.
class LocalFiles {
public:
    // The name is that of the local file alone. Tests pass a different remote name to store(),
    // which shows that the remote one is what the server gets.
    QString make(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir_.filePath(name);
        test::writeAll(path, bytes);
        return path;
    }
    // Stays missing only as long as no test passes this same name to make().
    QString missing() const { return dir_.filePath(QStringLiteral("not-there.bin")); }

private:
    QTemporaryDir dir_;
};

// A login to a test server on 127.0.0.1.
FtpLogin loopbackLogin(quint16 port, const QByteArray& user, const QByteArray& password, int connectTimeoutMs,
                       int replyTimeoutMs, bool passive)
{
    // Starts from the defaults of FtpLogin, so a field not set below keeps its default.
    FtpLogin l;
    l.host = QStringLiteral("127.0.0.1");
    l.port = port;
    l.user = user;
    l.password = password;
    l.connectTimeoutMs = connectTimeoutMs;
    l.replyTimeoutMs = replyTimeoutMs;
    l.passive = passive;
    return l;
}

// ---------------------------------------------------------------- a real FTP server

constexpr char kUser[] = "tester";
constexpr char kPassword[] = "pa55-w0rd!";

// Each test gets a server and an empty root folder of its own. The root is an ordinary local
// folder, so a test can check what arrived by reading the disk instead of asking the client under
// test.
class RealServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test body, so a test does not run against
        // a folder or a server that is not there. TearDown still runs.
        ASSERT_TRUE(root_.isValid());
        port_ = server_.start(QStringLiteral("tests/support/pyftpd.py"),
                              {"--root", root_.path(), "--user", kUser, "--password", kPassword});
        ASSERT_NE(port_, 0) << "pyftpdlib did not start";
    }
    // Stops the server while its root folder still exists, since the members are destroyed after
    // TearDown.
    void TearDown() override { server_.stop(); }

    // Allows 2 s to connect and 5 s for a reply, more than the console tests use, because no test
    // here waits for a limit to run out.
    FtpLogin login(bool passive) const { return loopbackLogin(port_, kUser, kPassword, 2000, 5000, passive); }

    QTemporaryDir root_;
    LocalFiles local_;
    ScriptServer server_;
    quint16 port_ = 0;
};

// The parameter is the passive flag: with false the server connects back to the client (PORT),
// with true the client opens the data connection as well (PASV).
class RealServerModes : public RealServerTest, public ::testing::WithParamInterface<bool> {};

// Makes nested folders and uploads into both levels, then compares the server's root on disk with
// a tree built by hand. A folder change that went wrong shows up as a file in the wrong place.
TEST_P(RealServerModes, TreeOfFoldersAndFilesArrivesByteExact)
{
    // The odd 123 bytes make the size no multiple of a power of two, so the last piece read from
    // the file is a short one.
    const QByteArray big = randomBytes(3 * 1024 * 1024 + 123, 7);
    const QByteArray small = "DEFAULT.XBE stand-in\n";
    const QByteArray top = randomBytes(300 * 1024, 8);

    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login(GetParam()));
    ASSERT_TRUE(client.isConnected());
    EXPECT_EQ(str(client.printWorkingDir()), "/");
    client.makeDir("Games"); // pyftpdlib answers 257
    client.changeDir("Games");
    client.makeDir("sub dir");
    client.changeDir("sub dir");
    EXPECT_EQ(str(client.printWorkingDir()), "/Games/sub dir");
    RecordedProgress progress;
    storeFile(client, local_.make("e", {}), "empty.bin", progress);
    storeFile(client, local_.make("b", big), "big.bin", progress);
    storeFile(client, local_.make("s", small), "default.xbe", progress);
    // Going up must really move the server's current folder: the next store names only top.bin and
    // has to land in Games, not in the folder below it.
    client.changeDirUp();
    EXPECT_EQ(str(client.printWorkingDir()), "/Games");
    storeFile(client, local_.make("t", top), "top.bin", progress);
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(progress.begins, 4);
    EXPECT_EQ(progress.ends, 4);

    // Describes a file by its size and the hex SHA-256 of its bytes, so a difference prints as a
    // short line and not as megabytes of data.
    auto file = [](const QByteArray& bytes) {
        test::TreeItem item;
        item.size = std::uint64_t(bytes.size());
        item.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        return item;
    };
    test::TreeItem dir;
    dir.isDir = true;
    const test::Tree want = {
        {"Games", dir},
        {"Games/sub dir", dir},
        {"Games/sub dir/empty.bin", file({})},
        {"Games/sub dir/big.bin", file(big)},
        {"Games/sub dir/default.xbe", file(small)},
        {"Games/top.bin", file(top)},
    };
    // An empty text stands for no difference; otherwise the text that came back is printed as the
    // failure.
    EXPECT_EQ(test::diffTrees(want, test::readTree(root_.path())), "");
}

// Holds the client to the order of work events a progress display relies on: one begin with the
// total, counts that strictly rise, the last one equal to the size, and one end.
TEST_P(RealServerModes, ProgressRunsFromBeginThroughRisingCountsToEnd)
{
    const QByteArray bytes = randomBytes(2 * 1024 * 1024 + 5, 9);
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login(GetParam()));

    RecordedProgress progress;
    storeFile(client, local_.make("p", bytes), "p.bin", progress);
    EXPECT_FALSE(progress.outOfOrder);
    EXPECT_EQ(progress.begins, 1);
    EXPECT_EQ(progress.ends, 1);
    EXPECT_EQ(progress.total, std::uint64_t(bytes.size()));
    // An ASSERT and not an EXPECT, because back() on an empty vector below would be undefined.
    ASSERT_GE(progress.counts.size(), 2u) << "a file of several chunks reports each";
    for (std::size_t i = 1; i < progress.counts.size(); ++i)
        EXPECT_LT(progress.counts[i - 1], progress.counts[i]);
    EXPECT_EQ(progress.counts.back(), std::uint64_t(bytes.size()));

    // An empty file still gets its begin and its end but no count in between. Whoever waits for a
    // count equal to the total would wait for ever here, so workEnd() is what marks the end.
    RecordedProgress empty;
    storeFile(client, local_.make("z", {}), "z.bin", empty);
    EXPECT_EQ(empty.begins, 1);
    EXPECT_EQ(empty.total, 0u);
    EXPECT_TRUE(empty.counts.empty());
    EXPECT_EQ(empty.ends, 1);
    EXPECT_EQ(test::readAll(root_.filePath("p.bin")), bytes);
    EXPECT_TRUE(QFileInfo::exists(root_.filePath("z.bin")));
}

// pyftpdlib names SIZE and MLST in FEAT; its LIST is in the Unix style.
TEST_P(RealServerModes, SizesComeBackBySizeMlsdAndList)
{
    // One file is asked for in three ways, and the answers must agree with what was sent. The
    // space in its name checks that the listing parsers take the whole rest of the line as the
    // name.
    const QByteArray bytes = randomBytes(700 * 1024 + 3, 21);
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login(GetParam()));
    client.makeDir("d");
    client.changeDir("d");
    RecordedProgress progress;
    storeFile(client, local_.make("a", bytes), "a file.bin", progress);
    storeFile(client, local_.make("e", {}), "empty.bin", progress);
    client.makeDir("sub");

    const QList<QByteArray> features = client.features();
    EXPECT_TRUE(features.contains("SIZE")) << str(features.join(' '));
    EXPECT_TRUE(features.contains("MLST")) << str(features.join(' '));
    EXPECT_EQ(client.remoteSize("a file.bin"), std::uint64_t(bytes.size()));
    // Zero is a size and differs from no answer: an empty file gives 0, a missing one gives
    // nullopt. Code that tests the result must not treat the two alike.
    EXPECT_EQ(client.remoteSize("empty.bin"), 0u);
    EXPECT_EQ(client.remoteSize("not there"), std::nullopt) << "a 550 is no size";

    // listing() returns an optional, so having no listing is told apart from a folder that lists
    // as empty. The ASSERT guards the dereferences that follow.
    const std::optional<QByteArray> mlsd = client.listing("MLSD");
    ASSERT_TRUE(mlsd.has_value());
    EXPECT_EQ(fileSizeIn(parseMlsd(*mlsd), "a file.bin"), std::uint64_t(bytes.size())) << str(*mlsd);
    EXPECT_EQ(fileSizeIn(parseMlsd(*mlsd), "empty.bin"), 0u);
    EXPECT_EQ(fileSizeIn(parseMlsd(*mlsd), "sub"), std::nullopt) << "a folder has no file size";
    const std::optional<QByteArray> list = client.listing("LIST");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(fileSizeIn(parseList(*list), "a file.bin"), std::uint64_t(bytes.size())) << str(*list);
    // Still in step after both data connections.
    EXPECT_EQ(str(client.printWorkingDir()), "/d");
}

// Turns the flag into a suffix of the test's name, so a failure says at once which mode it was.
INSTANTIATE_TEST_SUITE_P(Modes, RealServerModes, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Passive" : "Active"; });

// A refused login must throw with the server's code, show the PASS command with its argument
// masked, and leave the client disconnected.
TEST_F(RealServerTest, WrongPasswordIsRefusedWithoutShowingIt)
{
    FtpLogin l = login(false);
    l.password = "Secret#Typo";
    FtpClient client(MessageTable::builtIn());
    try {
        client.connectAndLogin(l);
        // FAIL() returns from the test and does not throw, so the catch below sees only what the
        // client threw.
        FAIL() << "login with a wrong password succeeded";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.code(), 530);
        EXPECT_NE(str(e.text()).find("PASS ****: 530"), std::string::npos) << str(e.text());
        EXPECT_EQ(str(e.text()).find("Secret#Typo"), std::string::npos) << str(e.text());
    }
    EXPECT_FALSE(client.isConnected());
}

// A refusal is an answer like others: the client throws, but the connection stays and the next
// command gets its own reply. The PWD at the end would read a leftover line if the refusal had not
// been taken whole.
TEST_F(RealServerTest, RefusedCommandLeavesTheConnectionUsable)
{
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login(false));
    try {
        client.changeDir("no such folder");
        FAIL() << "CWD into a missing folder succeeded";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.code(), 550);
        EXPECT_NE(str(e.text()).find("CWD no such folder: 550"), std::string::npos) << str(e.text());
    }
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(str(client.printWorkingDir()), "/");
}

// ---------------------------------------------------------------- the scripted console

class ConsoleTest : public ::testing::Test {
protected:
    // Starts the console script with its log and its folder for received files inside dir_, and
    // adds the flags of the case. It returns void because the ASSERT macros leave a function with
    // a bare return.
    void startConsole(const QStringList& extra)
    {
        ASSERT_TRUE(dir_.isValid());
        // mkpath() also succeeds when the folder is there already, so a test may call this again
        // for its next case. Files received earlier then stay in it.
        ASSERT_TRUE(QDir().mkpath(received()));
        port_ = server_.start(QStringLiteral("tests/support/console_ftpd.py"),
                              QStringList{"--log", logPath(), "--root", received(), "--time-limit", "60"} + extra);
        ASSERT_NE(port_, 0) << "the console script did not start";
    }
    void TearDown() override { server_.stop(); }

    // The short reply limit makes a silent console fail after about 1 s. Tests that need longer
    // waits raise replyTimeoutMs on the returned copy.
    FtpLogin login(bool passive = false) const
    {
        return loopbackLogin(port_, "xbox", "xbox", 2000, kFaultReplyTimeoutMs, passive);
    }

    // The path is the same for each start within one test. Loops that compare commands therefore
    // stop the console and remove this file before starting it again, or lines of the case before
    // would be counted too.
    QString logPath() const { return dir_.filePath(QStringLiteral("console.log")); }
    QString received() const { return dir_.filePath(QStringLiteral("received")); }

    // A log that cannot be opened, for instance because it is not written yet, reads as empty,
    // which lets waitForLog() simply try again. Lines stay raw bytes, since names sent to the
    // console need not be UTF-8.
    QList<QByteArray> logLines() const
    {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = f.readAll().split('\n');
        // The newline after the last line leaves an empty piece at the end of the split: "A\nB\n"
        // gives A, B and an empty one.
        lines.removeAll(QByteArray());
        return lines;
    }
    // The log mixes two kinds of line: events of the script start with "-- ", the rest are
    // commands as they arrived. This keeps the commands, in their order.
    QList<QByteArray> commands() const
    {
        QList<QByteArray> out;
        for (const QByteArray& line : logLines()) {
            if (!line.startsWith("-- "))
                out.append(line);
        }
        return out;
    }
    // The console writes its log as it goes; wait (bounded) until it has seen an event.
    bool waitForLog(const QByteArray& line) const
    {
        QElapsedTimer timer;
        timer.start();
        // Looks every 20 ms for up to 5 s and then gives up with false, so an event that does not
        // come fails the test and does not hang it.
        while (timer.elapsed() < 5000) {
            // Compares whole lines: "DELE f.bin" is found only if that is the entire line, not as
            // a part of a longer one.
            if (logLines().contains(line))
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    QTemporaryDir dir_;
    LocalFiles local_;
    ScriptServer server_;
    quint16 port_ = 0;
};

// What a login sends, in order. Expected command lists start with it, and tests that look only at
// what follows cut it off with mid(kLogin.size()). FEAT is not part of it: the client sends that
// when features or a size are first asked for.
const QList<QByteArray> kLogin = {"USER xbox", "PASS xbox", "TYPE I", "SYST"};

// A server that connects back at PORT (as pyftpdlib does) can send a whole listing and its
// 226 before the client has taken the connection from the kernel's queue; the connection
// must still be read, not the 226 taken as a refusal.
TEST_F(ConsoleTest, ListingWhoseFinalReplyComesBeforeTheConnectionIsTakenIsRead)
{
    startConsole({"--connect-at-port", "--mlsd"});
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login());
    RecordedProgress progress;
    storeFile(client, local_.make("a", randomBytes(3000, 5)), "a.bin", progress);
    // Both verbs run in one session, so a reply left over from the LIST would disturb the MLSD
    // after it.
    for (const QByteArray& verb : {QByteArray("LIST"), QByteArray("MLSD")}) {
        SCOPED_TRACE(verb.constData());
        const std::optional<QByteArray> text = client.listing(verb);
        ASSERT_TRUE(text.has_value());
        const auto entries = verb == "LIST" ? parseList(*text) : parseMlsd(*text);
        EXPECT_EQ(fileSizeIn(entries, "a.bin"), 3000u) << str(*text);
    }
    // The result alone does not prove that the replies and the data came in the order this test is
    // about. The log line does.
    EXPECT_TRUE(waitForLog("-- listing sent with its 150 and 226 at once")) << "the burst the test is about";
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(str(client.printWorkingDir()), "/");
}

// A final reply that comes while a listing's data connection is still open: a 226 is the
// listing's own and the dialogue goes on in step; a refusal ends the listing within a moment,
// not at the reply time limit.
TEST_F(ConsoleTest, AListingsFinalReplyBeforeItsDataEnds)
{
    // The flags set the final reply and the seconds the data connection is held open after it;
    // read says whether the client must return the listing or throw.
    struct Case {
        const char* name;
        QStringList flags;
        bool read;
    };
    const Case cases[] = {
        {"226, then the data ends", {"--list-final", "226 Transfer complete", "--list-hold", "0.3"}, true},
        {"550, the data held open", {"--list-final", "550 Cannot read the folder", "--list-hold", "20"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        startConsole(c.flags);
        FtpClient client(MessageTable::builtIn());
        // The reply limit of 10 s lies above the 5 s bound checked at the end of the loop, so a
        // client that sat out its limit would fail the test even though it ended correctly.
        client.connectAndLogin(loopbackLogin(port_, "xbox", "xbox", 2000, 10000, false));
        RecordedProgress progress;
        // The counter gives each pass its own local file, a0 and then a1; the remote name stays
        // a.bin.
        storeFile(client, local_.make(QStringLiteral("a%1").arg(n++), randomBytes(3000, 5)), "a.bin", progress);
        QElapsedTimer t;
        t.start();
        if (c.read) {
            const std::optional<QByteArray> text = client.listing("LIST");
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(fileSizeIn(parseList(*text), "a.bin"), 3000u) << str(*text);
            EXPECT_EQ(str(client.printWorkingDir()), "/") << "the 226 is not taken again as PWD's";
        } else {
            try {
                client.listing("LIST");
                ADD_FAILURE() << "a refused listing was read";
            } catch (const FtpError& e) {
                // A refused listing is told by the same failure and the same message key as other
                // refused commands.
                EXPECT_EQ(e.failure(), FtpFailure::Refused);
                EXPECT_EQ(e.key(), "Str72");
            }
            // Unlike a refused CWD, this refusal costs the connection: it came while the data
            // connection was still open.
            EXPECT_FALSE(client.isConnected());
        }
        EXPECT_LT(t.elapsed(), 5000);
        EXPECT_TRUE(waitForLog("-- listing's data held after its final reply"));
    }
}

// Follows one whole upload session and compares the complete list of commands, so an added,
// missing or reordered command fails even if the files arrive.
TEST_F(ConsoleTest, ExchangeIsExactlyWhatTheConsoleExpects)
{
    startConsole({});
    const QByteArray game = "Halo \xe9\x01"; // raw bytes of an image name, not UTF-8
    const QByteArray bytes = randomBytes(600 * 1024, 11);
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login());
    client.changeDir("/E/Games");
    // The raw command takes a list of codes that count as success. makeDir() accepts the console's
    // 250 as well as the 257 of the real server, while here a 257 would be refused.
    client.command("MKD", game, {200, 250});
    client.changeDir(game);
    // Compared as raw bytes and not through text, because the name holds a byte that is not UTF-8
    // and must come back unchanged.
    EXPECT_EQ(client.printWorkingDir(), "/E/Games/" + game);
    client.makeDir("media"); // answered 250
    RecordedProgress progress;
    storeFile(client, local_.make("x", bytes), "default.xbe", progress);
    client.changeDirUp();
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(waitForLog("-- closed"));

    QList<QByteArray> got = commands();
    // 12 is the 4 commands of the login and the 8 listed below. The size is asserted first because
    // got[9] is read next: index 9 is the sixth command after the login, the PORT.
    ASSERT_EQ(got.size(), 12) << str(got.join(" | "));
    // The data port is the client's free port; the address is the control connection's.
    EXPECT_TRUE(got[9].startsWith("PORT 127,0,0,1,")) << str(got[9]);
    // The port number differs from run to run, so the line is cut down to its verb before the
    // lists are compared.
    got[9] = "PORT";
    const QList<QByteArray> want = kLogin +
                                   QList<QByteArray>{"CWD /E/Games", "MKD " + game, "CWD " + game,      "PWD",
                                                     "MKD media",    "PORT",        "STOR default.xbe", "CDUP"};
    EXPECT_EQ(got, want) << str(got.join(" | ")); // and no QUIT
    EXPECT_EQ(test::readAll(received() + "/default.xbe"), bytes);
}

// Every data connection leaves a port in TIME_WAIT; the next PORT still names a new port
// (never the last one), and every file arrives.
TEST_F(ConsoleTest, ActiveModeNamesANewPortForEveryTransfer)
{
    startConsole({});
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login());
    // Many short uploads in quick succession on one control connection, each with a data
    // connection of its own.
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        RecordedProgress progress;
        const QByteArray name = "f" + QByteArray::number(i);
        // Size and seed both depend on i, so no two files are alike and a file stored under
        // another's name is found by its length.
        storeFile(client, local_.make(QString::fromLatin1(name), randomBytes(1000 + i, quint32(40 + i))), name,
                  progress);
    }
    client.disconnect();
    ASSERT_TRUE(waitForLog("-- closed"));
    QList<QByteArray> ports;
    for (const QByteArray& line : commands()) {
        // What is left after the five characters of the verb is the address and the port in the
        // form the client sent them. The address is the same throughout, so two different texts
        // mean two different ports.
        if (line.startsWith("PORT "))
            ports.append(line.mid(5));
    }
    ASSERT_EQ(ports.size(), kFiles);
    // Only neighbours are compared. A port may come back later in the run; it must not be the one
    // used just before.
    for (qsizetype i = 1; i < ports.size(); ++i)
        EXPECT_NE(ports[i - 1], ports[i]) << "transfer " << i << " on the port of the one before";
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(test::readAll(received() + "/f" + QString::number(i)).size(), 1000 + i);
}

TEST_F(ConsoleTest, ConnectingAgainClosesTheOldConnectionFirst)
{
    startConsole({});
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login());
    // Called without a disconnect() in between. The client has to drop the open connection itself
    // and log in from the start.
    client.connectAndLogin(login());
    EXPECT_EQ(str(client.printWorkingDir()), "/");
    client.disconnect();
    ASSERT_TRUE(waitForLog("-- closed"));
    EXPECT_EQ(logLines().count("-- connected"), 2);
    // The whole login appears twice and nothing stands between the two, so the first connection
    // was closed without a command.
    const QList<QByteArray> want = kLogin + kLogin + QList<QByteArray>{"PWD"};
    EXPECT_EQ(commands(), want);
}

TEST_F(ConsoleTest, MultiLineGreetingIsOneReply)
{
    startConsole({"--multiline-greeting"});
    FtpClient client(MessageTable::builtIn());
    const FtpReply greeting = client.connectAndLogin(login());
    EXPECT_EQ(greeting.code, 220);
    // Asserted before the lines are read by index. The reply keeps its lines separate, with the
    // code still at the front of the first and the last.
    ASSERT_EQ(greeting.lines.size(), 3);
    EXPECT_EQ(str(greeting.lines[0]), "220-Xbox FTP server");
    EXPECT_EQ(str(greeting.lines[2]), "220 Ready");
    // Nothing of the greeting is left over to be taken as the next reply.
    EXPECT_EQ(str(client.printWorkingDir()), "/");
}

// The 227 reply names a host other than the one the client logged in to. Only the port in it may
// be used; the file arrives because the data connection goes to the host of the control
// connection.
TEST_F(ConsoleTest, PassiveIgnoresTheAddressNamedIn227)
{
    startConsole({"--pasv-address", "10.1.2.3"});
    const QByteArray bytes = randomBytes(1024 * 1024, 12);
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login(true));
    RecordedProgress progress;
    storeFile(client, local_.make("f", bytes), "f.bin", progress);
    EXPECT_EQ(test::readAll(received() + "/f.bin"), bytes);
    client.disconnect();
    ASSERT_TRUE(waitForLog("-- closed"));
    const QList<QByteArray> want = kLogin + QList<QByteArray>{"PASV", "STOR f.bin"};
    EXPECT_EQ(commands(), want);
}

// In active mode the client listens, so a host other than the console can connect first. The
// client must close that connection and go on waiting for the real one.
TEST_F(ConsoleTest, ActiveDataConnectionFromAnotherHostIsDropped)
{
    startConsole({"--intruder"});
    const QByteArray bytes = randomBytes(200 * 1024, 13);
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login());
    RecordedProgress progress;
    storeFile(client, local_.make("f", bytes), "f.bin", progress);
    // Shows that the foreign connection was really made and closed. The file compared after it
    // shows that the right connection was still taken.
    EXPECT_TRUE(logLines().contains("-- intruder dropped")) << str(logLines().join(" | "));
    EXPECT_EQ(test::readAll(received() + "/f.bin"), bytes);
}

// Console servers take the first command of each segment they read and drop the rest: no
// command may go before the reply to the one before it, in either mode, with the FEAT a
// console writes ("211 " and its list after it) and SIZE after each file.
TEST_F(ConsoleTest, EachCommandGoesOnlyAfterTheReplyBefore)
{
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "Passive" : "Active");
        server_.stop();
        QFile::remove(logPath());
        // The first flag makes the script drop what follows the first command of a read and log it
        // as a "-- dropped" event. The test looks for that event to find commands sent too early.
        startConsole({"--one-command-per-read", "--console-feat"});
        const QByteArray a = randomBytes(123457, 41);
        const QByteArray b = randomBytes(2345, 42);
        FtpClient client(MessageTable::builtIn());
        client.connectAndLogin(login(passive));
        RecordedProgress progress;
        storeFile(client, local_.make("a", a), "a.bin", progress);
        EXPECT_EQ(client.features(), (QList<QByteArray>{"SIZE"}));
        // Both sizes are compared within the same session, so a reply read one step late would
        // give a.bin the answer meant for another command.
        EXPECT_EQ(client.remoteSize("a.bin"), std::uint64_t(a.size()));
        storeFile(client, local_.make("b", b), "b.bin", progress);
        EXPECT_EQ(client.remoteSize("b.bin"), std::uint64_t(b.size()));
        EXPECT_EQ(client.remoteSize("none.bin"), std::nullopt) << "550 is no size";
        client.changeDir("/");
        EXPECT_EQ(str(client.printWorkingDir()), "/") << "still in step";
        client.disconnect();
        ASSERT_TRUE(waitForLog("-- closed"));
        for (const QByteArray& line : logLines())
            EXPECT_FALSE(line.startsWith("-- dropped")) << str(line);
        // Without the login and with the PORT arguments cut off, the rest is the same in each run
        // and can be compared as a whole.
        QList<QByteArray> got = commands().mid(kLogin.size());
        for (QByteArray& line : got)
            if (line.startsWith("PORT "))
                line = "PORT";
        const QByteArray data = passive ? "PASV" : "PORT";
        // FEAT goes out once, with a NOOP right after it, although features() and three size
        // queries need its answer. The second file is followed by its SIZE directly, which shows
        // that the answer is kept for the session.
        const QList<QByteArray> want = {data,         "STOR a.bin", "FEAT",          "NOOP",  "SIZE a.bin", data,
                                        "STOR b.bin", "SIZE b.bin", "SIZE none.bin", "CWD /", "PWD"};
        EXPECT_EQ(got, want) << str(got.join(" | "));
        EXPECT_EQ(test::readAll(received() + "/a.bin"), a);
        EXPECT_EQ(test::readAll(received() + "/b.bin"), b);
    }
}

// FEAT as servers write it: the list ends where the reply says, the next command gets its own
// reply, and a refusal means no features.
TEST_F(ConsoleTest, FeatureListsOfEveryFormAreReadToTheirEnd)
{
    struct Case {
        const char* name;
        QStringList serverArgs;
        QList<QByteArray> features;
    };
    // A single line without features and an outright refusal give the same empty list: a caller of
    // features() cannot tell them apart, and need not.
    const Case cases[] = {
        {"MultiLine", {"--mlsd"}, {"SIZE", "MLST"}},
        {"ConsoleBlankFirstLine", {"--console-feat", "--mlsd"}, {"SIZE", "MLST"}},
        {"SingleLineNoFeatures", {"--reply", "FEAT=211 No features"}, {}},
        {"Refused", {"--no-feat"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QFile::remove(logPath());
        startConsole(c.serverArgs);
        FtpClient client(MessageTable::builtIn());
        client.connectAndLogin(login());
        EXPECT_EQ(client.features(), c.features);
        // The repeated call must return the same list. If it asked again and left something
        // unread, the PWD below would get the wrong reply.
        EXPECT_EQ(client.features(), c.features) << "asked once a login";
        EXPECT_EQ(str(client.printWorkingDir()), "/") << "the next command gets its own reply";
        EXPECT_TRUE(client.isConnected());
    }
}

// What a listing taught the session holds for everyone who lists: once resume met a refused
// MLSD (or LIST), the size check of the same session does not ask it again.
TEST_F(ConsoleTest, AListingRefusedOnceIsNotAskedAgainInTheSession)
{
    struct Case {
        const char* name;
        QStringList serverArgs;
        // How often MLSD, and below it LIST, may reach the console in the whole session, counting
        // both who ask: the folder state first and the size check after it.
        qsizetype mlsds;
        qsizetype lists;
        bool confirmed;
    };
    // The console has no SIZE here, so a listing is the one way to confirm an upload. With MLSD
    // refused there is 1 MLSD and 2 LISTs, one for each asker, and the file is confirmed. With
    // both refused each verb goes once, and the file stays unconfirmed.
    const Case cases[] = {
        {"MlsdRefused", {"--mlsd", "--no-size", "--reply", "MLSD=502 Not here"}, 1, 2, true},
        {"BothRefused", {"--mlsd", "--no-size", "--no-list", "--reply", "MLSD=502 Not here"}, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QFile::remove(logPath());
        startConsole(c.serverArgs);
        FtpClient client(MessageTable::builtIn());
        client.connectAndLogin(login());
        // The folder state must list first: its refused MLSD teaches the client what the size
        // check then relies on. With the order turned round, this would no longer test that one
        // learns from the other.
        RemoteFolderState state(client);
        state.start();
        state.enterFolder(true);
        UploadCheck check(client, MessageTable::builtIn());
        check.start();
        const QByteArray bytes = randomBytes(5000, 61);
        RecordedProgress progress;
        storeFile(client, local_.make("f", bytes), "f.bin", progress);
        // Tells the check which file was uploaded and how large it was. The counts are read only
        // after leaveFolder(), once the folder is done.
        check.stored("f.bin", "f.bin", std::uint64_t(bytes.size()));
        check.leaveFolder();
        EXPECT_EQ(check.confirmed(), c.confirmed ? 1u : 0u);
        EXPECT_EQ(check.unconfirmed(), c.confirmed ? 0u : 1u);
        const QList<QByteArray> sent = commands();
        EXPECT_EQ(sent.count("MLSD"), c.mlsds) << str(sent.join(' '));
        EXPECT_EQ(sent.count("LIST"), c.lists) << str(sent.join(' '));
        // What was learned is kept in the client and not in either user of it: it settles on LIST
        // when that worked and on None when both verbs were refused.
        EXPECT_EQ(client.serverFeatures().listing(),
                  c.confirmed ? ServerFeatures::Listing::List : ServerFeatures::Listing::None);
    }
}

// A refused PORT or PASV ends only the store it was for: the connection stays in step.
TEST_F(ConsoleTest, RefusedDataCommandEndsOnlyThatStore)
{
    // Both modes are covered, because in each a different command comes before STOR and can be
    // refused.
    struct Case {
        const char* name;
        bool passive;
        QStringList serverArgs;
    };
    const Case cases[] = {
        {"Active", false, {"--reply", "PORT=500 Illegal PORT command"}},
        {"Passive", true, {"--reply", "PASV=502 No passive mode"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QFile::remove(logPath());
        startConsole(c.serverArgs);
        const QByteArray verb = c.passive ? "PASV" : "PORT";
        FtpClient client(MessageTable::builtIn());
        client.connectAndLogin(login(c.passive));
        RecordedProgress progress;
        try {
            storeFile(client, local_.make("f", randomBytes(3000, 15)), "f.bin", progress);
            ADD_FAILURE() << "stored without a data connection";
        } catch (const FtpError& e) {
            // The error names the command that was refused, PORT or PASV, and not the STOR the
            // caller had in mind.
            EXPECT_NE(str(e.text()).find(verb.constData()), std::string::npos) << str(e.text());
            EXPECT_EQ(e.failure(), FtpFailure::Refused) << str(e.text());
            EXPECT_NE(e.code(), 0);
        }
        EXPECT_EQ(str(client.printWorkingDir()), "/") << "still in step";
        client.disconnect();
        ASSERT_TRUE(waitForLog("-- closed"));
        QList<QByteArray> got = commands().mid(kLogin.size());
        for (QByteArray& line : got)
            if (line.startsWith("PORT "))
                line = "PORT";
        // After the refused command comes only the PWD of this test. A STOR sent anyway would have
        // made the console open or await a data connection that cannot exist.
        EXPECT_EQ(got, (QList<QByteArray>{verb, "PWD"})) << "no STOR";
        EXPECT_FALSE(QFile::exists(received() + "/f.bin"));
    }
}

struct UnreachableCase {
    const char* name;
    QStringList serverArgs; // empty: nothing listens on the port
    const char* textPart;   // followed by "127.0.0.1:<port>"
    // The least time the attempt must take. It is 0 where the refusal comes at once, and 240 for a
    // limit of 250 ms, which leaves 10 ms for timer rounding.
    qint64 atLeastMs;
    FtpFailure failure;
};

// gtest finds this by the type of the parameter and prints the case's name where it would
// otherwise dump the bytes of the struct. The other case types have the same helper.
void PrintTo(const UnreachableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreachableConsole : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableConsole, FailsWithinTheConnectTimeoutNamingTheAddress)
{
    const UnreachableCase& c = GetParam();
    ScriptServer console;
    quint16 port = 0;
    if (c.serverArgs.isEmpty()) {
        // Binds a free port just to learn its number. The probe goes at the end of this block and
        // frees the port, so the connect below finds nobody listening.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    } else {
        QTemporaryDir dir;
        port = console.start(QStringLiteral("tests/support/console_ftpd.py"),
                             QStringList{"--log", dir.filePath("log")} + c.serverArgs);
        ASSERT_NE(port, 0);
    }
    // Only the connect limit is short, at 250 ms. The reply limit keeps its default, so it is the
    // connect limit that must end the wait within the 2 s checked below.
    const FtpLogin l = loopbackLogin(port, "xbox", "xbox", 250, FtpLogin{}.replyTimeoutMs, false);
    FtpClient client(MessageTable::builtIn());
    QElapsedTimer timer;
    timer.start();
    try {
        client.connectAndLogin(l);
        FAIL() << "connected";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.failure(), c.failure) << str(e.text());
        // Code 0 means that no reply of the server lies behind the error: nothing was ever read
        // here.
        EXPECT_EQ(e.code(), 0);
        const std::string want = c.textPart + std::string("127.0.0.1:") + std::to_string(port);
        EXPECT_NE(str(e.text()).find(want), std::string::npos) << str(e.text());
    }
    EXPECT_GE(timer.elapsed(), c.atLeastMs);
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_FALSE(client.isConnected());
}

// A closed port answers the connect with a refusal and counts as Lost. A listener with a full
// queue does not answer at all, so the time limit ends the attempt and it counts as NoReply.
const UnreachableCase kUnreachable[] = {
    {"ClosedPort", {}, "Unable to connect to the console at ", 0, FtpFailure::Lost},
    {"NoAnswer", {"--full-backlog"}, "No answer from the console at ", 240, FtpFailure::NoReply},
};

INSTANTIATE_TEST_SUITE_P(Table, UnreachableConsole, ::testing::ValuesIn(kUnreachable),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- faults: each ends in a clear error within a bounded time

enum class Step { Login, Cwd, Mkd, RawMkd, Pwd, Store };

// One way for the console to misbehave and the exact error expected for it. A row may leave out
// the last field and then uploads 2 MiB.
struct FaultCase {
    const char* name;
    QStringList serverArgs;
    Step step;
    bool passive;
    FtpFailure failure;
    int code;             // FtpError::code()
    const char* textPart; // part of the text the user reads
    bool connectedAfter;  // still in step with the console afterwards
    qsizetype fileBytes = 2 * 1024 * 1024;
};

// Runs the step in which the fault is expected. Login does nothing here, because the caller has to
// log in inside its own try.
void runStep(FtpClient& client, Step step, const QString& localFile)
{
    RecordedProgress progress;
    switch (step) {
    case Step::Login:
        break;
    case Step::Cwd:
        client.changeDir("E");
        break;
    case Step::Mkd:
        client.makeDir("Halo");
        break;
    case Step::RawMkd:
        // The same command as Mkd but with the accepted codes given by hand, so that a 257, which
        // makeDir() takes as success, is a refusal.
        client.command("MKD", "Halo", {200, 250});
        break;
    case Step::Pwd:
        client.printWorkingDir();
        break;
    case Step::Store:
        try {
            storeFile(client, localFile, "default.xbe", progress);
        } catch (...) {
            // Checked here because the recorder is gone once the exception leaves this function.
            // It holds for an upload refused before it began, with 0 and 0, as for one cut in the
            // middle, with 1 and 1. The exception then goes on to the caller.
            EXPECT_EQ(progress.begins, progress.ends) << "workEnd missing after a failed transfer";
            throw;
        }
        break;
    }
}

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConsoleFaults : public ConsoleTest, public ::testing::WithParamInterface<FaultCase> {};

// Runs each row to its error and checks failure, kind, code, text and key, the time it took, and
// whether the connection survived as the row says.
TEST_P(ConsoleFaults, EndsInAClearError)
{
    const FaultCase& c = GetParam();
    startConsole(c.serverArgs);
    const QString file = local_.make("f", randomBytes(c.fileBytes, 14));
    FtpLogin l = login(c.passive);
    l.password = "xbox"; // the console's, so it must never show up in a text
    FtpClient client(MessageTable::builtIn());
    // For rows that fail later, the login happens outside the try and before the clock starts: an
    // error in it is not mistaken for the expected one, and its time does not count.
    if (c.step != Step::Login)
        client.connectAndLogin(l);

    QElapsedTimer timer;
    timer.start();
    try {
        if (c.step == Step::Login)
            client.connectAndLogin(l);
        runStep(client, c.step, file);
        FAIL() << "no error";
    } catch (const FtpError& e) {
        const std::string text = str(e.text());
        EXPECT_EQ(e.failure(), c.failure) << text;
        EXPECT_EQ(e.kind(), ErrorKind::Ftp) << text;
        // The code is the server's for a refusal and 0 for a failure that no reply code explains,
        // such as silence or a lost connection.
        EXPECT_EQ(e.code(), c.code) << text;
        EXPECT_NE(text.find(c.textPart), std::string::npos) << text;
        EXPECT_EQ(text.find("PASS xbox"), std::string::npos) << text;
        // Every failure has a kind whose arguments make its text: callers tell failures
        // apart by the kind, not by the prose.
        ASSERT_FALSE(e.key().isEmpty()) << text;
        // The text must start with what the key and its arguments give, but may go on: a note on a
        // partial file that could not be deleted can follow.
        EXPECT_TRUE(e.text().startsWith(MessageTable::builtIn().format(e.key(), e.args()))) << text;
        // Pins the message key for some rows by their name. A row not listed here is held only to
        // having a key; a renamed row would silently drop out of this check, so change both
        // together.
        static const std::map<std::string, const char*> kinds{
            {"GameFolderExists", "Str72"}, {"WrongPassword", "Str72"},
            {"SilentOnPwd", "Str73"},      {"UnreadableReply", "Str75"},
            {"OverlongReply", "Str76"},    {"DropMidStorActive", "Str74"},
            {"StalledTransfer", "Str83"},  {"StalledAfterTheLastWrite", "Str83"},
        };
        if (const auto it = kinds.find(c.name); it != kinds.end()) {
            EXPECT_EQ(str(e.key()), it->second) << text;
        }
    }
    EXPECT_LT(timer.elapsed(), kFaultBoundMs);
    // Where the client has lost its place in the dialogue it must close the connection, since a
    // late reply would otherwise be read as the answer to the next command.
    EXPECT_EQ(client.isConnected(), c.connectedAfter);
    if (c.connectedAfter) {
        // The whole reply was taken, a late 226 included: the next command gets its own.
        EXPECT_EQ(str(client.printWorkingDir()), "/");
    }
}

// In this table a Refused row carries the server's code and the others carry 0, and a NoReply row
// costs the connection. The doubled backslash hands the script a backslash and an n, not a line
// break. In PassivePortClosed the last two numbers of the 227 give the port, 0 * 256 + 1 = 1.
const FaultCase kFaults[] = {
    {"GameFolderExists",
     {"--mkd-exists", "Halo"},
     Step::Mkd,
     false,
     FtpFailure::Refused,
     550,
     "The console refused MKD Halo: 550 Directory exists",
     true},
    {"MultiLineRefusal",
     {"--reply", "MKD=550-Directory exists\\n550 Pick another name"},
     Step::Mkd,
     false,
     FtpFailure::Refused,
     550,
     "MKD Halo: 550-Directory exists",
     true},
    {"ConsoleMkdWants200Or250",
     {"--reply", "MKD=257 \"/Halo\" created"},
     Step::RawMkd,
     false,
     FtpFailure::Refused,
     257,
     "MKD Halo: 257",
     true},
    {"CwdRefused",
     {"--cwd-refused"},
     Step::Cwd,
     false,
     FtpFailure::Refused,
     550,
     "The console refused CWD E: 550",
     true},
    {"WrongPassword", {"--password", "other"}, Step::Login, false, FtpFailure::Refused, 530, "PASS ****: 530", false},
    {"SilentGreeting",
     {"--silent", "GREETING"},
     Step::Login,
     false,
     FtpFailure::NoReply,
     0,
     "No reply from the console to 127.0.0.1:",
     false},
    {"SilentOnPwd",
     {"--silent", "PWD"},
     Step::Pwd,
     false,
     FtpFailure::NoReply,
     0,
     "No reply from the console to PWD within 1 s",
     false},
    {"SilentOnStor",
     {"--silent", "STOR"},
     Step::Store,
     false,
     FtpFailure::NoReply,
     0,
     "No reply from the console to STOR default.xbe",
     false},
    {"UnreadableReply",
     {"--reply", "TYPE=hello there"},
     Step::Login,
     false,
     FtpFailure::Unreadable,
     0,
     "unreadable reply to TYPE I: hello there",
     false},
    {"OverlongReply",
     {"--long-reply", "PWD"},
     Step::Pwd,
     false,
     FtpFailure::Unreadable,
     0,
     "reply to PWD is longer than 64 KiB",
     false},
    {"EndlessMultiLineReply",
     {"--endless-reply", "PWD"},
     Step::Pwd,
     false,
     FtpFailure::Unreadable,
     0,
     "reply to PWD has more than 1000 lines",
     false},
    {"DropMidStorActive",
     {"--drop-mid-stor", "65536"},
     Step::Store,
     false,
     FtpFailure::Lost,
     0,
     "connection to the console was lost during STOR default.xbe",
     false},
    {"DropMidStorPassive",
     {"--drop-mid-stor", "65536"},
     Step::Store,
     true,
     FtpFailure::Lost,
     0,
     "connection to the console was lost during STOR default.xbe",
     false},
    // More than the socket buffers of both ends hold, so the client's writes stop.
    {"StalledTransfer",
     {"--stall-stor"},
     Step::Store,
     false,
     FtpFailure::NoReply,
     0,
     "The upload of STOR default.xbe stalled: no data was taken within 1 s",
     false,
     64 * 1024 * 1024},
    // All of it fits in the sockets; the console's small window leaves most unacknowledged.
    {"StalledAfterTheLastWrite",
     {"--stall-stor", "--data-rcvbuf", "16384"},
     Step::Store,
     false,
     FtpFailure::NoReply,
     0,
     "The upload of STOR default.xbe stalled: no data was taken within 1 s",
     false,
     256 * 1024},
    {"SilentAfterTheLastWrite",
     {"--reply", "STOR=150 Opening"},
     Step::Store,
     true,
     FtpFailure::NoReply,
     0,
     "No reply from the console to STOR default.xbe within 1 s",
     false,
     1024},
    {"DataConnectionNeverOpened",
     {"--no-data-connection"},
     Step::Store,
     false,
     FtpFailure::NoReply,
     0,
     "did not open the data connection for STOR default.xbe within 1 s",
     false},
    {"DataConnectionFailed425",
     {"--reply", "STOR=150 Opening\\n425 Cannot open data connection"},
     Step::Store,
     false,
     FtpFailure::Refused,
     425,
     "STOR default.xbe: 425",
     true},
    {"PassivePortClosed",
     {"--reply", "PASV=227 Entering Passive Mode (127,0,0,1,0,1)"},
     Step::Store,
     true,
     FtpFailure::Lost,
     0,
     "Unable to open a data connection for STOR default.xbe",
     true},
    {"PassiveReplyWithoutPort",
     {"--reply", "PASV=227 Entering Passive Mode"},
     Step::Store,
     true,
     FtpFailure::Unreadable,
     0,
     "unreadable reply to PASV: 227 Entering Passive Mode",
     true},
    {"StorRefused",
     {"--reply", "STOR=553 Not allowed"},
     Step::Store,
     true,
     FtpFailure::Refused,
     553,
     "STOR default.xbe: 553",
     true},
    {"StorFinal426",
     {"--stor-final", "426"},
     Step::Store,
     false,
     FtpFailure::Refused,
     426,
     "STOR default.xbe: 426",
     true},
    {"StorFinal450",
     {"--stor-final", "450"},
     Step::Store,
     true,
     FtpFailure::Refused,
     450,
     "STOR default.xbe: 450",
     true},
};

// The names of the rows become part of the test names, so they must be unique and hold only
// letters and digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConsoleFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- refused before anything goes to the console

struct UnsentCase {
    const char* name;
    Step step;
    // A QByteArray and not a C string, because one row has a zero byte in the middle of the name.
    QByteArray argument;
    bool missingLocalFile;
    const char* textPart;
};

void PrintTo(const UnsentCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConsoleUnsent : public ConsoleTest, public ::testing::WithParamInterface<UnsentCase> {};

// Bad arguments and an unreadable local file must be caught before the client writes anything. For
// a store that includes PORT, so that no data connection is set up in vain.
TEST_P(ConsoleUnsent, NothingIsSent)
{
    const UnsentCase& c = GetParam();
    startConsole({});
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login());
    RecordedProgress progress;
    try {
        switch (c.step) {
        case Step::Cwd:
            client.changeDir(c.argument);
            break;
        case Step::Mkd:
            client.makeDir(c.argument);
            break;
        case Step::Store:
            storeFile(client, c.missingLocalFile ? local_.missing() : local_.make("f", "data"), c.argument, progress);
            break;
        default:
            // FAIL() leaves the test here, so a row with an unsupported step cannot pass
            // unnoticed.
            FAIL() << "no such step here";
        }
        FAIL() << "no error";
    } catch (const FtpError& e) {
        EXPECT_NE(str(e.text()).find(c.textPart), std::string::npos) << str(e.text());
        EXPECT_EQ(e.failure(), FtpFailure::Local) << str(e.text());
        EXPECT_EQ(e.code(), 0);
    }
    // A store that was refused locally must not have announced any work.
    EXPECT_EQ(progress.begins, 0);
    EXPECT_TRUE(client.isConnected());
    // The PWD reply proves the console has read everything sent before it.
    EXPECT_EQ(str(client.printWorkingDir()), "/");
    // Just the login and the PWD above: neither the command itself nor a piece of it after a line
    // break arrived.
    const QList<QByteArray> want = kLogin + QList<QByteArray>{"PWD"};
    EXPECT_EQ(commands(), want);
}

// A CR LF inside a name would end the command and turn the rest into a second one, here a DELE.
// Even a lone CR, LF or NUL is refused. The length 3 is given for the NUL row because a plain
// literal would be cut at the zero byte.
const UnsentCase kUnsent[] = {
    {"StorCrLf", Step::Store, "a.bin\r\nDELE b", false, "STOR was not sent"},
    {"StorLf", Step::Store, "a\nb", false, "STOR was not sent"},
    {"MkdNul", Step::Mkd, QByteArray("a\0b", 3), false, "MKD was not sent"},
    {"CwdCr", Step::Cwd, "a\r", false, "CWD was not sent"},
    {"StorMissingLocalFile", Step::Store, "a.bin", true, "Unable to open"},
};

INSTANTIATE_TEST_SUITE_P(Table, ConsoleUnsent, ::testing::ValuesIn(kUnsent),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- cancel() from another thread cuts a long wait

class ConsoleCancel : public ConsoleTest, public ::testing::WithParamInterface<Step> {};

// cancel() is called while the client is deep in a wait on the test's own thread, once for a reply
// and once for a data connection that does not come.
TEST_P(ConsoleCancel, CutsTheWaitAtOnce)
{
    startConsole({"--silent", "PWD", "--no-data-connection"});
    FtpLogin l = login();
    // Far above the 2 s bound below, so only the cancel can end the wait in time.
    l.replyTimeoutMs = 20000;
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(l);
    const QString file = local_.make("f", "data");

    std::thread canceller([&] {
        // Gives the step time to reach its wait, so that the cancel cuts one in progress.
        std::this_thread::sleep_for(300ms);
        client.cancel();
    });
    QElapsedTimer timer;
    timer.start();
    try {
        runStep(client, GetParam(), file);
        // ADD_FAILURE and not FAIL: returning here would destroy a std::thread that was not
        // joined, and that ends the whole test program.
        ADD_FAILURE() << "no error";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.failure(), FtpFailure::Cancelled) << str(e.text());
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << str(e.text());
        EXPECT_NE(str(e.text()).find("was cancelled"), std::string::npos) << str(e.text());
    }
    canceller.join();
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_FALSE(client.isConnected());
    // cancel() is final for the object: a new login throws as well. Whoever wants to go on needs a
    // new client.
    EXPECT_THROW(client.connectAndLogin(l), FtpError) << "a cancelled client stays cancelled";
}

INSTANTIATE_TEST_SUITE_P(Waits, ConsoleCancel, ::testing::Values(Step::Pwd, Step::Store),
                         [](const auto& test) { return test.param == Step::Pwd ? "Reply" : "DataConnection"; });

// ---- a console that reads slowly: the count follows what it took, not what went into the
// socket, and reaches the file's size only with its final reply

// Work events with the time each came, counted from the file's begin.
struct TimedProgress : TransferProgress {
    QElapsedTimer clock;
    std::uint64_t total = 0;
    std::vector<std::pair<qint64, std::uint64_t>> counts; // ms since workBegin, count
    int ends = 0;

    void workBegin(std::uint64_t totalBytes) override
    {
        total = totalBytes;
        // The clock is not stopped by workEnd(), so a test can read it after store() has returned
        // and get the time of the whole upload.
        clock.start();
    }
    void work(std::uint64_t countSoFar) override { counts.emplace_back(clock.elapsed(), countSoFar); }
    void workEnd() override { ++ends; }
};

// 1 MiB a second. Being a double, it goes to the script as 1.04858e+06, which is 1048580 and so 4
// bytes a second more; the slack below easily covers that.
constexpr double kSlowRate = 1 << 20; // bytes a second the slow console reads
// What the console acknowledged but has not read yet sits in its receive buffer, which
// the console makes small (the kernel may double it); its first bytes come unpaced.
constexpr std::uint64_t kSlowSlack = 256 * 1024;

// A console that reads at a fixed pace from a small receive buffer. The parameter is again the
// passive flag.
class SlowConsole : public ConsoleTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { startConsole({"--read-rate", QString::number(kSlowRate), "--data-rcvbuf", "32768"}); }
    FtpLogin slowLogin() const
    {
        FtpLogin l = login(GetParam());
        // The transfer alone takes over a second at this pace, so the usual 1 s limit could end
        // it. 10 s leaves room for the upload and its final reply.
        l.replyTimeoutMs = 10000;
        return l;
    }
};

TEST_P(SlowConsole, CountFollowsWhatTheConsoleReadAndReachesTheSizeAtItsFinalReply)
{
    // 3 << 19 is 1572864 bytes, one and a half times the yearly pace of nothing but the rate
    // above: 1.5 MiB at 1 MiB a second.
    const QByteArray bytes = randomBytes(3 << 19, 31); // 1.5 s at the console's rate
    const std::uint64_t size = std::uint64_t(bytes.size());
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(slowLogin());
    TimedProgress progress;
    storeFile(client, local_.make("slow", bytes), "slow.bin", progress);
    const qint64 tookMs = progress.clock.elapsed();

    EXPECT_EQ(test::readAll(QDir(received()).filePath("slow.bin")), bytes);
    EXPECT_EQ(progress.total, size);
    EXPECT_EQ(progress.ends, 1);
    // The least time a paced console needs: (1572864 - 262144) / 1048576 is 1.25, so 1250 ms. A
    // faster run means the pace was not kept, and the checks on the counts below would prove
    // nothing.
    EXPECT_GE(tookMs, qint64(1000.0 * double(size - kSlowSlack) / kSlowRate)) << "the console was not slow";
    ASSERT_GE(progress.counts.size(), 3u);
    EXPECT_EQ(progress.counts.back().second, size);
    // Becomes true when a count lies between a quarter and three quarters of the file, 393216 and
    // 1179648 bytes. A client that reported just a start and the end would pass the other checks
    // but not this one.
    bool inside = false;
    // Leaves out the last count, which has to equal the size and was checked above. The earlier
    // ones must stay below it.
    for (std::size_t i = 0; i + 1 < progress.counts.size(); ++i) {
        // The upper limit grows with the time of the count. At 500 ms it is 524288 bytes read at
        // the console's rate and 262144 of slack, 786432 in all; a client that counted what it
        // wrote into the socket would soon be above it.
        const auto [ms, count] = progress.counts[i];
        SCOPED_TRACE(testing::Message() << count << " bytes at " << ms << " ms");
        EXPECT_LT(count, size) << "the whole file before the console's final reply";
        // The console cannot have read more than its rate allows since our first byte.
        EXPECT_LE(count, std::uint64_t(kSlowRate * double(ms) / 1000.0) + kSlowSlack);
        EXPECT_LT(count, progress.counts[i + 1].second);
        inside = inside || (count > size / 4 && count < size * 3 / 4);
    }
    EXPECT_TRUE(inside) << "no count in the middle of the file";
}

TEST_P(SlowConsole, CancelCutsTheTransferAndItsFileGoes)
{
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(slowLogin());
    // Small enough that all of it may be in the sockets while the console still reads.
    const QString file = local_.make("slow", randomBytes(3 << 19, 32));
    std::thread canceller([&] {
        // About a third of the 1.5 s the upload needs, so the cancel falls into the running
        // transfer.
        std::this_thread::sleep_for(500ms);
        client.cancel();
    });
    QElapsedTimer timer;
    timer.start();
    TimedProgress progress;
    try {
        storeFile(client, file, "slow.bin", progress);
        ADD_FAILURE() << "no error";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.failure(), FtpFailure::Cancelled) << str(e.text());
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << str(e.text());
        EXPECT_NE(str(e.text()).find("was cancelled"), std::string::npos) << str(e.text());
    }
    canceller.join();
    // Less than the 1.5 s a full upload takes, so a client that first let the console finish
    // reading would fail here.
    EXPECT_LT(timer.elapsed(), 1400) << "the cancel did not cut the transfer";
    EXPECT_EQ(progress.ends, 1);
    // A cancelled upload must not have reported the full size at any point, even if all the bytes
    // had already gone into the socket.
    for (const auto& [ms, count] : progress.counts)
        EXPECT_LT(count, std::uint64_t(3 << 19));
    EXPECT_TRUE(waitForLog("DELE slow.bin")) << "the cut file stays on the console";
}

// ---- a file still being written while it goes up

// A file the test writes in pieces on a thread of its own while store() sends it.
class GrowingLocalFile {
public:
    // Only creates the file, empty; the bytes are kept in memory until write() puts them there.
    // size() gives the final length from the start, whatever is on disk by then.
    GrowingLocalFile(const QString& path, QByteArray bytes) : bytes_(std::move(bytes))
    {
        // One descriptor serves both sides: the writer thread writes through it and store() reads
        // from it. O_TRUNC empties the file that make() had left at this path.
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    ~GrowingLocalFile()
    {
        // The order matters: first tell the writer to stop, then wait for it, then close. Closing
        // earlier could have the thread write to a number already given to another file.
        stop_ = true;
        if (writer_.joinable())
            writer_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    std::uint64_t size() const { return std::uint64_t(bytes_.size()); }
    // Writes `upTo` bytes in pieces, a pause after each; complete afterwards once holdMs passed.
    void write(qsizetype upTo, int pieces, int pauseMs, int holdMs)
    {
        // Returns at once and lets the thread go on, so the arguments are captured by value;
        // references to them would dangle. The object itself is reached through this, and the
        // destructor's join keeps it alive long enough.
        writer_ = std::thread([=, this] {
            // The added 1 keeps the piece above zero when there are more pieces than bytes, and
            // makes the count come out: 3145728 bytes in 8 pieces gives 393217 each, with 393209
            // left for the eighth.
            const qsizetype piece = upTo / pieces + 1;
            for (qsizetype at = 0; at < upTo && !stop_;) {
                const qsizetype n = std::min(piece, upTo - at);
                // pwrite() names its position and leaves the shared file offset alone, so it
                // cannot disturb a reader on the same descriptor. A short or failed write ends the
                // thread, and the file then stays incomplete.
                if (::pwrite(fd_, bytes_.constData() + at, std::size_t(n), off_t(at)) != n)
                    return;
                at += n;
                // Raised only after the bytes are in the file, so a reader that trusts ready()
                // does not run into a part not yet written.
                ready_.store(std::uint64_t(at));
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            // Waits in steps of 10 ms, so that a hold of a minute does not keep the destructor
            // waiting.
            for (int waited = 0; waited < holdMs && !stop_; waited += 10)
                std::this_thread::sleep_for(10ms);
            if (stop_)
                return;
            // Runs while complete() is still false, which gives a test one last look at the
            // console before the upload may end.
            if (beforeComplete)
                beforeComplete();
            complete_.store(true);
        });
    }
    std::uint64_t ready() const { return ready_.load(); }
    bool complete() const { return complete_.load(); }
    std::function<void()> beforeComplete; // on the writer's thread, set before write()

private:
    QByteArray bytes_;
    int fd_ = -1;
    std::thread writer_;
    // These three are shared between the writer and the thread that runs store() or the
    // destructor, hence atomic.
    std::atomic<std::uint64_t> ready_{0};
    std::atomic<bool> complete_{false};
    std::atomic<bool> stop_{false};
};

class GrowingConsole : public ConsoleTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { startConsole({}); }
};

// The bytes go as they are written, and the end of the data only once the file says it is
// complete: the console has not finished the file while the last bytes are held.
TEST_P(GrowingConsole, GoesWholeAsItIsWrittenAndEndsOnlyOnceComplete)
{
    const QByteArray bytes = randomBytes(3 << 20, 41);
    GrowingLocalFile file(local_.make("growing", {}), bytes);
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(login(GetParam()));
    // Set on the writer's thread and read on the test's own.
    std::atomic<bool> endedEarly{false};
    file.beforeComplete = [&] {
        // Looks for the line the console logs once it has taken the whole file. If it is there
        // already, the client ended the data before the file was declared complete.
        endedEarly = logLines().contains(QByteArray("-- received ") + QByteArray::number(bytes.size()) + " bytes");
    };
    // 8 pieces with 30 ms after each take about a quarter of a second. For 400 ms more all the
    // bytes are there but the file is not complete: in that time the client must keep the data
    // connection open.
    file.write(bytes.size(), 8, 30, 400);
    RecordedProgress progress;
    std::uint64_t askedWhileShort = 0; // calls that found less than all of it
    client.store(file.fd(), file.size(), "growing", "growing.bin", progress, [&](bool& complete) {
        // Read before ready(), and that order matters. The writer raises ready first and complete
        // last, so a true here means the count read next is the final one. The other way round, an
        // old count could be paired with a true flag, and the file would look too short.
        complete = file.complete();
        const std::uint64_t ready = file.ready();
        if (ready < file.size())
            ++askedWhileShort;
        return ready;
    });
    EXPECT_TRUE(file.complete()) << "the upload ended before the file was complete";
    EXPECT_FALSE(endedEarly.load()) << "the console had the whole file before it was complete";
    // Shows that the upload did catch the file unfinished; without that, this would be a plain
    // upload.
    EXPECT_GT(askedWhileShort, 0u);
    EXPECT_EQ(test::readAll(QDir(received()).filePath("growing.bin")), bytes);
    EXPECT_EQ(progress.total, file.size());
    EXPECT_EQ(progress.ends, 1);
    ASSERT_FALSE(progress.counts.empty());
    EXPECT_EQ(progress.counts.back(), file.size());
    EXPECT_FALSE(progress.outOfOrder);
}

// A growing file that fails on our side, or never completes and is cancelled: the transfer
// is cut in bounded time, the console's file goes (DELE), and the caller hears the file's own
// error as it was thrown.
TEST_P(GrowingConsole, ThatFailsIsCutAndItsFileGoes)
{
    // Three ways for the source to go wrong: the callback throws an error of its own, the client
    // is cancelled while the rest is awaited, or the file is declared complete with fewer bytes
    // than announced.
    enum class Fault { Throws, Cancelled, EndsShort };
    struct Case {
        const char* name;
        Fault fault;
        const char* key;      // of the error store() throws
        const char* textPart; // in its text
        ErrorKind kind;       // the thrown one's own, or the client's
    };
    for (const Case c : {Case{"Throws", Fault::Throws, "Str102", "No space left", ErrorKind::LocalIo},
                         Case{"Cancelled", Fault::Cancelled, "Str84", "was cancelled", ErrorKind::Cancelled},
                         Case{"EndsShort", Fault::EndsShort, "Str80", "got shorter", ErrorKind::Ftp}}) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = randomBytes(2 << 20, 43);
        GrowingLocalFile file(local_.make(c.name, {}), bytes);
        FtpClient client(MessageTable::builtIn());
        client.connectAndLogin(login(GetParam()));
        // Half of the file, 1 MiB of 2 MiB, is written in each case. EndsShort is declared
        // complete right after that; for the others the hold of 60 s lies far beyond the test, so
        // the file stays incomplete until the destructor stops the writer.
        file.write(bytes.size() / 2, 4, 20, c.fault == Fault::EndsShort ? 0 : 60000);
        // Stays without a thread in the cases that do not cancel, which is why it is joined below
        // only if joinable.
        std::thread canceller;
        if (c.fault == Fault::Cancelled)
            canceller = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                client.cancel();
            });
        QElapsedTimer timer;
        timer.start();
        RecordedProgress progress;
        const QByteArray remote = QByteArray(c.name) + ".bin";
        try {
            client.store(file.fd(), file.size(), c.name, remote, progress, [&](bool& complete) -> std::uint64_t {
                complete = file.complete();
                // Throws only once the written half is there, 1048576 * 2 >= 2097152, and 300 ms
                // have passed, so that the upload is under way and has left a partial file to
                // remove.
                if (c.fault == Fault::Throws && file.ready() * 2 >= file.size() && timer.elapsed() > 300)
                    throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), "Str102",
                                      {"growing", "No space left on device"});
                return file.ready();
            });
            ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
            // The error caught here is an EngineError, which covers both the one thrown by the
            // callback and the client's own. Its key and kind tell that the first was passed on
            // and not wrapped in an FTP error.
            EXPECT_EQ(e.key(), c.key) << str(e.text());
            EXPECT_EQ(e.kind(), c.kind) << str(e.text());
            EXPECT_NE(str(e.text()).find(c.textPart), std::string::npos) << str(e.text());
            // The text would name the DELE only if removing the partial file had failed. The log
            // check below shows that the command was sent.
            EXPECT_EQ(str(e.text()).find("DELE"), std::string::npos) << "the DELE went: " << str(e.text());
        }
        if (canceller.joinable())
            canceller.join();
        EXPECT_LT(timer.elapsed(), kFaultBoundMs);
        EXPECT_EQ(progress.ends, 1);
        EXPECT_TRUE(waitForLog("DELE " + remote)) << "the cut file stays on the console";
        EXPECT_FALSE(QFile::exists(QDir(received()).filePath(QString::fromLatin1(remote))));
    }
}

// Both suites that take the passive flag run in both modes, with the same two suffixes as the real
// server's.
INSTANTIATE_TEST_SUITE_P(Modes, GrowingConsole, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Passive" : "Active"; });

INSTANTIATE_TEST_SUITE_P(Modes, SlowConsole, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Passive" : "Active"; });

// ---- a console that cuts or fakes a STOR: a file it began goes again (DELE), and what it
// sends is shown escaped and without the password

struct HostileCase {
    const char* name;
    QStringList serverArgs;
    bool passive;
    qsizetype fileBytes;
    const char* textPart; // in the error; nullptr: store() succeeds
    // False together with deleFails true means that the connection was already gone: the command
    // could not reach the console, and the error has to say that the file may still be there.
    bool deleSent;        // DELE f.bin reached the console
    bool deleFails;       // the error says the partial file could not be deleted
    int replyTimeoutMs = kFaultReplyTimeoutMs;
    qint64 withinMs = kFaultBoundMs;
    // Set, it replaces the upload by a listing with this verb, and fileBytes is then of no use.
    // Rows that leave it out store a file.
    const char* listing = nullptr; // MLSD or LIST: the case lists the folder instead of storing
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostileConsole : public ConsoleTest, public ::testing::WithParamInterface<HostileCase> {};

constexpr char kConsolePassword[] = "S3cr3t-pw";

// Runs one upload or listing against a misbehaving console and checks the time it took, the text
// shown, whether DELE was sent, and whether the partial file is gone.
TEST_P(HostileConsole, LeavesNoPartialFileAndShowsItsTextSafely)
{
    const HostileCase& c = GetParam();
    startConsole(QStringList{"--password", kConsolePassword} + c.serverArgs);
    const QByteArray bytes = randomBytes(c.fileBytes, 31);
    FtpLogin l = login(c.passive);
    l.password = kConsolePassword;
    l.replyTimeoutMs = c.replyTimeoutMs;
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(l);
    RecordedProgress progress;
    QElapsedTimer timer;
    timer.start();
    // Stays empty when nothing is thrown, which is how a row without an expected text is
    // recognised as a success.
    std::string text;
    try {
        if (c.listing)
            EXPECT_TRUE(client.listing(c.listing).has_value());
        else
            storeFile(client, local_.make("f", bytes), "f.bin", progress);
    } catch (const FtpError& e) {
        text = str(e.text());
    }
    const qint64 took = timer.elapsed();
    EXPECT_LT(took, c.withinMs);
    // Holds for listings as well, where both are 0.
    EXPECT_EQ(progress.begins, progress.ends);
    if (!c.textPart) {
        EXPECT_EQ(text, "");
    } else {
        EXPECT_NE(text.find(c.textPart), std::string::npos) << text;
        EXPECT_EQ(text.find(kConsolePassword), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no raw escape reaches a terminal";
        EXPECT_EQ(text.find('\x07'), std::string::npos);
        // Both sides are booleans, so the remark is required where the DELE fails and forbidden
        // where it does not. The order check after it also holds without the remark, because
        // find() then gives npos, which is larger than any position.
        EXPECT_EQ(text.find("could not be deleted") != std::string::npos, c.deleFails) << text;
        // The first error comes first, whatever is added.
        EXPECT_EQ(text.find(c.textPart) < text.find("could not be deleted"), true) << text;
    }
    // Closing first and waiting for the log to say so means that the commands read next are
    // complete, also when a row expects that no DELE was sent.
    client.disconnect();
    ASSERT_TRUE(waitForLog("-- closed"));
    EXPECT_EQ(commands().contains("DELE f.bin"), c.deleSent) << str(commands().join(" | "));
    if (c.deleSent && !c.deleFails) {
        EXPECT_FALSE(QFile::exists(received() + "/f.bin")) << "the partial file stayed on the console";
    }
}

// The first row expects success: 64 KiB fit into the socket buffers, so a console that read 1000
// bytes and said 226 looks normal to the client. With 32 MiB the cut shows. The escape row expects
// each control byte as four visible characters. In the overlong listing, 17000000 bytes exceed
// 16384 * 1024 = 16777216.
const HostileCase kHostile[] = {
    // Small enough for the socket buffers: the client cannot tell; the size check must.
    {"ShortRead226Small", {"--short-read", "1000"}, false, 64 * 1024, nullptr, false, false},
    {"ShortRead226Big", {"--short-read", "1000"}, false, 32 * 1024 * 1024, "STOR f.bin", true, false},
    {"Final426", {"--stor-final", "426"}, false, 300 * 1024, "STOR f.bin: 426", true, false},
    {"Final451", {"--stor-final", "451"}, true, 300 * 1024, "STOR f.bin: 451", true, false},
    {"Final452", {"--stor-final", "452"}, false, 300 * 1024, "STOR f.bin: 452", true, false},
    {"Final552", {"--stor-final", "552"}, true, 300 * 1024, "STOR f.bin: 552", true, false},
    {"DataDroppedActive", {"--drop-data-mid-stor", "65536"}, false, 16 * 1024 * 1024, "STOR f.bin", true, false},
    {"DataDroppedPassive", {"--drop-data-mid-stor", "65536"}, true, 16 * 1024 * 1024, "STOR f.bin", true, false},
    {"Stalled", {"--stall-stor"}, false, 64 * 1024 * 1024, "stalled", true, false},
    {"DeleRefused",
     {"--stor-final", "426", "--reply", "DELE=550 Permission denied"},
     false,
     300 * 1024,
     "STOR f.bin: 426",
     true,
     true},
    {"DeleUnanswered", {"--stor-final", "426", "--silent", "DELE"}, false, 300 * 1024, "STOR f.bin: 426", true, true},
    {"RefusedBefore1xx", {"--reply", "STOR=553 Not allowed"}, false, 300 * 1024, "STOR f.bin: 553", false, false},
    // A closed control connection ends the wait for the data connection at once, not after 8 s.
    {"ControlClosedAfter150Active",
     {"--close-after-150"},
     false,
     300 * 1024,
     "was lost during STOR f.bin",
     false,
     true,
     8000,
     1500},
    {"ControlClosedAfter150Passive",
     {"--close-after-150"},
     true,
     300 * 1024,
     "was lost during STOR f.bin",
     false,
     true,
     8000,
     1500},
    {"EscapesInAReply",
     {"--reply", "STOR=553 \x1b]0;owned\x07\x1b[2J"},
     false,
     1024,
     "553 \\x1b]0;owned\\x07",
     false,
     false},
    {"PasswordEchoedInAReply",
     {"--reply", "STOR=553 S3cr3t-pw is not a folder"},
     false,
     1024,
     "STOR f.bin: 553 (reply withheld: it repeats the password)",
     false,
     false},
    {"PasswordEchoedInCapitals",
     {"--reply", "STOR=553 S3CR3T-PW is not a folder"},
     false,
     1024,
     "STOR f.bin: 553 (reply withheld: it repeats the password)",
     false,
     false},
    {"PasswordInALaterLineOfTheReply",
     {"--reply", "STOR=553-Not allowed\n553 for S3cr3t-pw"},
     true,
     1024,
     "STOR f.bin: 553 (reply withheld: it repeats the password)",
     false,
     false},
    // A line every 0.2 s (or 0.05 s) and never an end: the listing's one deadline ends it,
    // about the reply time limit later.
    {"TrickledMlsd",
     {"--mlsd", "--trickle-listing", "0.2"},
     false,
     0,
     "The console's data for MLSD did not end within 1",
     false,
     false,
     kFaultReplyTimeoutMs,
     2500,
     "MLSD"},
    {"TrickledListPassive",
     {"--trickle-listing", "0.05"},
     true,
     0,
     "The console's data for LIST did not end within 1",
     false,
     false,
     kFaultReplyTimeoutMs,
     2500,
     "LIST"},
    // One line, then nothing: the wait for more is bounded as it was.
    {"StalledListing",
     {"--mlsd", "--trickle-listing", "30"},
     false,
     0,
     "No reply from the console to MLSD within 1 s",
     false,
     false,
     kFaultReplyTimeoutMs,
     2500,
     "MLSD"},
    {"OverlongListing",
     {"--listing-bytes", "17000000"},
     false,
     0,
     "The console's reply to LIST is longer than 16384 KiB",
     false,
     false,
     kFaultReplyTimeoutMs,
     kFaultBoundMs,
     "LIST"},
};

INSTANTIATE_TEST_SUITE_P(Table, HostileConsole, ::testing::ValuesIn(kHostile),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- what is shown never tells the password: what we sent is shown as sent (a folder or a
// name may hold its letters), PASS's argument as ****, a reply that repeats it by its code only

struct EchoCase {
    const char* name;
    const char* password;
    QStringList serverArgs;
    Step step;         // Login; Cwd: CWD /E/Games; Store: STOR file.txt
    // Compared as a whole and not searched for a part, so anything added, or withheld without
    // need, fails as well.
    const char* shown; // the error's whole text
};

void PrintTo(const EchoCase& c, std::ostream* os)
{
    *os << c.name;
}

class EchoingConsole : public ConsoleTest, public ::testing::WithParamInterface<EchoCase> {};

// The step may fail in the login or after it, so both are inside one try. Only the text that comes
// out counts.
TEST_P(EchoingConsole, ShowsWhatWasSentAndWithholdsWhatRepeatsThePassword)
{
    const EchoCase& c = GetParam();
    startConsole(QStringList{"--password", c.password} + c.serverArgs);
    FtpLogin l = login();
    l.password = c.password;
    FtpClient client(MessageTable::builtIn());
    std::string text;
    try {
        client.connectAndLogin(l);
        if (c.step == Step::Cwd)
            client.changeDir("/E/Games");
        if (c.step == Step::Store) {
            RecordedProgress progress;
            storeFile(client, local_.make("f", "some bytes"), "file.txt", progress);
        }
        ADD_FAILURE() << "no error";
    } catch (const FtpError& e) {
        text = str(e.text());
    }
    EXPECT_EQ(text, c.shown);
}

// The password is chosen to turn up in ordinary text. With the one letter x, STOR file.txt is
// still shown in full, as it is our own command, while a reply that names file.txt contains that
// letter and is withheld. The login row shows that capitals make no difference: the reply writes
// the word in small letters.
const EchoCase kEchoes[] = {
    {"PartitionHoldsThePassword",
     "Games",
     {"--cwd-refused"},
     Step::Cwd,
     "The console refused CWD /E/Games: 550 No such folder"},
    {"NameHoldsThePassword",
     "x",
     {"--reply", "STOR=553 Not allowed"},
     Step::Store,
     "The console refused STOR file.txt: 553 Not allowed"},
    {"ReplyRepeatsTheName",
     "x",
     {"--reply", "STOR=553 file.txt: not allowed"},
     Step::Store,
     "The console refused STOR file.txt: 553 (reply withheld: it repeats the password)"},
    {"LoginRefusalRepeatsThePassword",
     "Games",
     {"--reply", "PASS=530 Password games is wrong"},
     Step::Login,
     "The console refused PASS ****: 530 (reply withheld: it repeats the password)"},
    {"UnreadableReplyRepeatsThePassword",
     "Games",
     {"--reply", "TYPE=what Games?"},
     Step::Login,
     "The console sent an unreadable reply to TYPE I: (reply withheld: it repeats the password)"},
};

INSTANTIATE_TEST_SUITE_P(Table, EchoingConsole, ::testing::ValuesIn(kEchoes),
                         [](const auto& test) { return std::string(test.param.name); });

// The folder a run shows comes from PWD's reply: it is withheld like any reply.
TEST_F(ConsoleTest, FolderShownFromPwdIsWithheldWhenItHoldsThePassword)
{
    startConsole({"--password", "Games"});
    FtpLogin l = login();
    l.password = "Games";
    FtpClient client(MessageTable::builtIn());
    client.connectAndLogin(l);
    client.changeDir("/E/Games");
    const QByteArray folder = client.printWorkingDir();
    EXPECT_EQ(str(folder), "/E/Games");
    // The same bytes go through two functions. Taken as a reply they are withheld and only the
    // given code is left; taken as something we sent they are shown. The caller has to choose by
    // where the text came from.
    EXPECT_EQ(str(client.shownReplyText(folder, 257)), "257 (reply withheld: it repeats the password)");
    EXPECT_EQ(str(client.shownText(folder)), "/E/Games") << "what we sent is shown as sent";
    client.changeDir("/E/Other");
    // Without the password in it, the folder is shown by itself, with no code before it.
    EXPECT_EQ(str(client.shownReplyText(client.printWorkingDir(), 257)), "/E/Other");
}

// A connect to a console that does not answer waits in slices too.
TEST(ConsoleConnect, CancelCutsAConnectThatGetsNoAnswer)
{
    QTemporaryDir dir;
    ScriptServer console;
    const quint16 port = console.start(QStringLiteral("tests/support/console_ftpd.py"),
                                       {"--log", dir.filePath("log"), "--full-backlog"});
    ASSERT_NE(port, 0);
    // Both limits are 20 s, so neither can end the attempt within the time checked below.
    const FtpLogin l = loopbackLogin(port, "xbox", "xbox", 20000, 20000, false);
    FtpClient client(MessageTable::builtIn());
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        client.cancel();
    });
    QElapsedTimer timer;
    timer.start();
    try {
        client.connectAndLogin(l);
        ADD_FAILURE() << "connected";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.failure(), FtpFailure::Cancelled) << str(e.text());
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << str(e.text());
        EXPECT_NE(str(e.text()).find("was cancelled"), std::string::npos) << str(e.text());
    }
    canceller.join();
    // The cancel comes after 300 ms. An attempt that ended before 250 ms failed for some other
    // reason, and the test would not have met the wait it is about.
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_LT(timer.elapsed(), 1300) << "the 20 s connect limit was waited out";
    EXPECT_FALSE(client.isConnected());
}

// The first cancel() cuts the transfer, and the DELE of the partial file still goes; a
// second one cuts the wait for the DELE's reply too.
TEST_F(ConsoleTest, CancelStillDeletesThePartialFileAndASecondCancelCutsThat)
{
    struct Case {
        const char* name;
        QStringList serverArgs;
        // The number of cancel() calls, 600 ms apart: the first falls into the stalled transfer,
        // the second into the wait for the answer to DELE, which in that case does not come.
        int cancels;
        bool deleFails;
    };
    const Case cases[] = {
        {"OneCancel", {"--stall-stor"}, 1, false},
        {"SecondCancelCutsDele", {"--stall-stor", "--silent", "DELE"}, 2, true},
    };
    // Far more than the sockets take while the console does not read, so the store is still stuck
    // when the first cancel arrives.
    const QByteArray bytes = randomBytes(64 * 1024 * 1024, 32);
    const QString file = local_.make("f", bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QFile::remove(logPath());
        startConsole(c.serverArgs);
        FtpLogin l = login();
        l.replyTimeoutMs = 20000;
        FtpClient client(MessageTable::builtIn());
        client.connectAndLogin(l);
        std::thread canceller([&] {
            for (int i = 0; i < c.cancels; ++i) {
                std::this_thread::sleep_for(600ms);
                client.cancel();
            }
        });
        QElapsedTimer timer;
        timer.start();
        std::string text;
        RecordedProgress progress;
        try {
            storeFile(client, file, "f.bin", progress);
        } catch (const FtpError& e) {
            text = str(e.text());
        }
        canceller.join();
        // Allows 1.5 s beyond the last cancel: 2100 ms with one and 2700 ms with two.
        EXPECT_LT(timer.elapsed(), 600 * c.cancels + 1500) << "the 20 s limit was not waited out";
        // Position 0 means that the text begins with this sentence; a note on the DELE may only
        // follow it. An empty text gives npos and fails, so this also catches a store that did not
        // throw.
        EXPECT_EQ(text.find("STOR f.bin was cancelled."), 0u) << text;
        EXPECT_EQ(text.find("could not be deleted") != std::string::npos, c.deleFails) << text;
        EXPECT_FALSE(client.isConnected());
        ASSERT_TRUE(waitForLog("DELE f.bin")) << "the DELE went";
    }
}

} // namespace
} // namespace zivu
