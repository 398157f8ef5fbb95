// SPDX-License-Identifier: MIT
// zivu extract --only, --skip-system-update, and several images in one call, run as the
// real program against images packed from small folder trees.

#include "tests/image/table_builder.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <map>

namespace zivu {
namespace {

// A finished run as the tests see it. The code starts at -1, a value none of the tests expect, so
// a run that could not be set up or ended abnormally on the terminal path fails the caller's exit
// code check. The two outputs stay raw bytes because some tests parse them as JSON or split them
// on carriage returns.
struct Result {
    int code = -1;
    QByteArray out, err;
};

// Runs the built binary and waits for it, so files it wrote can be checked as soon as this
// returns. The input carries the password line for uploads, which pass --password-stdin.
Result zivu(const QStringList& args, const QByteArray& input = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A password set in the environment of whoever runs the tests must not reach the program, or
    // results would differ from machine to machine.
    env.remove(QStringLiteral("ZIVU_PASSWORD"));
    const test::ProcessResult r = test::runProgram(test::binaryPath(QStringLiteral("zivu")), args, input, env, {},
                                                   60000);
    return {r.exitCode, r.out, r.err};
}

// Files (relative path -> bytes) written into a folder and packed into an image by zivu.
using Files = std::map<QString, QByteArray>;

// Writes the tree to src-<name> and has the program itself pack it, so pack has to work before the
// other commands can be tested. The name matters beyond this function: the image is <name>.iso,
// and with several images extract puts its files in a folder called <name>. Use a different name
// for each image in one directory, otherwise the second call adds to the first one's source tree.
// A failed pack is recorded but the path is still returned, so later checks in the test may fail
// as well.
QString packed(const QTemporaryDir& dir, const QString& name, const Files& files)
{
    const QString src = dir.filePath("src-" + name);
    for (const auto& [path, bytes] : files) {
        const QString full = src + '/' + path;
        // A key ending in a slash stands for a folder without files, and its bytes are ignored.
        if (path.endsWith('/')) {
            QDir().mkpath(full);
            continue;
        }
        // Opening a file for writing does not create its parents, so "Media/Music/Track01.wma"
        // needs Media/Music made first.
        QDir().mkpath(QFileInfo(full).path());
        // The file object ends with each turn of the loop, which flushes and closes it; all bytes
        // are therefore on disk before pack reads the folder.
        QFile f(full);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString image = dir.filePath(name + ".iso");
    const Result r = zivu({"pack", src, image});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    return image;
}

// Every file and folder below root, folders with a trailing "/".
QStringList treeOf(const QString& root)
{
    QStringList out;
    // Hidden entries are listed too, so that a stray dot file left behind by the program breaks an
    // exact comparison. A root that does not exist gives an empty list.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out << QDir(root).relativeFilePath(path) + (QFileInfo(path).isDir() ? "/" : "");
    }
    // Directory iteration has no fixed order. The sort is case sensitive, so expected lists must
    // put "$" before capitals and capitals before small letters: "Data/$SystemUpdate/",
    // "Data/level1.bin", "Media/", and "default.xbe" last.
    out.sort();
    return out;
}

// The tree shared by the selection tests. $SystemUpdate appears both at the root and below Data,
// so a skip that matched the name at any depth would be noticed. Most files have their own fill
// letter and length, so content read back shows which entry it came from. Tests that need a
// variation change a copy.
const Files kGame = {
    {"default.xbe", test::makeXbe("Game")},
    {"Media/Intro.bik", QByteArray(5000, 'i')},
    {"Media/Music/Track01.wma", QByteArray(3000, 'm')},
    {"Media/Music/Track02.wma", QByteArray(100, 'n')},
    {"Media/Other.dat", QByteArray(10, 'o')},
    {"Data/level1.bin", QByteArray(2100, 'l')},
    {"$SystemUpdate/update.xbe", QByteArray(4000, 'u')},
    {"$SystemUpdate/sub/part.bin", QByteArray(70, 'p')},
    {"Data/$SystemUpdate/keep.bin", QByteArray(20, 'k')},
};

TEST(CliOnly, ExtractsTheNamedEntriesAndTheFoldersOnTheWay)
{
    QTemporaryDir dir;
    const QString image = packed(dir, "game", kGame);
    struct Case {
        const char* name;
        QStringList only;
        QStringList tree;
    };
    // Together the cases fix the matching rules: case is ignored, slashes at either end are
    // accepted, and a folder brings everything below it. What lands on disk keeps the image's own
    // spelling, so "media/music/TRACK02.WMA" yields Media/Music/Track02.wma. Parent folders are
    // created, but their other entries stay out.
    const Case cases[] = {
        {"FileWithOtherCase", {"media/music/TRACK02.WMA"}, {"Media/", "Media/Music/", "Media/Music/Track02.wma"}},
        {"FolderWithEverythingBelow",
         {"/MEDIA/music/"},
         {"Media/", "Media/Music/", "Media/Music/Track01.wma", "Media/Music/Track02.wma"}},
        {"Several",
         {"data", "Default.XBE"},
         {"Data/", "Data/$SystemUpdate/", "Data/$SystemUpdate/keep.bin", "Data/level1.bin", "default.xbe"}},
        {"PrefixOfANameIsNotAMatchOnTheWay", {"Media/Other.dat"}, {"Media/", "Media/Other.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own output folder, since files left by an earlier case would show up
        // in the next tree.
        const QString out = dir.filePath(QString("out-") + c.name);
        QStringList args{"extract", image, "-C", out, "-q"};
        for (const QString& p : c.only)
            args << "--only" << p;
        const Result r = zivu(args);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        // Comparing the whole tree catches entries that should not be there as well as missing
        // ones.
        EXPECT_EQ(treeOf(out), c.tree);
    }
    EXPECT_EQ(test::readAll(dir.filePath("out-FileWithOtherCase/Media/Music/Track02.wma")), QByteArray(100, 'n'));
}

// zivu with its stderr on a pseudo-terminal, so that it draws its status line: what the
// terminal received, and the exit code.
Result zivuOnTerminal(const QStringList& args)
{
    Result r;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The other end can be opened by name only after grantpt and unlockpt. On failure the returned
    // code is still -1, so the caller's check stops the test.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return r;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    QProcess p;
    // Just stderr goes to the terminal; stdout remains a pipe and is collected at the end.
    p.setStandardErrorFile(QString::fromLocal8Bit(::ptsname(master)));
    p.start(test::binaryPath(QStringLiteral("zivu")), args);
    // Takes whatever has arrived and returns. The master was made non-blocking above, so read
    // gives -1 when nothing is waiting instead of holding up the loop that watches the process.
    const auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            r.err.append(buf, n);
    };
    QElapsedTimer t;
    t.start();
    // Waiting and reading have to alternate. A terminal buffers a limited amount, and a child that
    // fills it blocks in write and would not finish while the test merely waited.
    while (!p.waitForFinished(20) && t.elapsed() < 60000)
        drain();
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        ADD_FAILURE() << "zivu did not end";
    }
    // The loop ends without reading once the process has finished, so output from its last
    // moments, including the final status line, is picked up here. This must come before the
    // master is closed.
    drain();
    ::close(master);
    // A crashed or killed process has no meaningful exit code, so it is reported as -1.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    return r;
}

// The selected file has 40000 bytes and the other 90000. 40000 / 1024 is about 39.06, shown as 39
// Kb, while a total over the whole image would be 130000 bytes, or about 127 Kb.
TEST(CliOnly, TheTerminalsLineCountsUpToWhatTheSelectionTakes)
{
    QTemporaryDir dir;
    const QString image = packed(dir, "game",
                                 {{"Big/a.bin", QByteArray(40000, 'a')}, {"Other/b.bin", QByteArray(90000, 'b')}});
    const Result r = zivuOnTerminal({"extract", image, "-C", dir.filePath("out"), "--only", "big"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(treeOf(dir.filePath("out")), QStringList({"Big/", "Big/a.bin"}));
    // Each drawing of the line starts with a carriage return; the last one is the run's end.
    QByteArray last;
    // Splitting on the carriage return gives one piece per drawing. Pieces without " of " are
    // passed over, so other text after the last drawing does not replace it. If no total was ever
    // drawn, the result stays empty and the check below fails.
    for (const QByteArray& drawn : r.err.split('\r')) {
        if (drawn.contains(" of "))
            last = drawn;
    }
    EXPECT_TRUE(last.contains(" of 39 Kb ")) << r.err.toStdString();
}

// Exit code 2 stands for a call that was wrong in itself, as opposed to 1 for work that failed.
// One unmatched path rejects the call even though another matches, and the output folder must not
// even be created.
TEST(CliOnly, APathThatMatchesNothingIsAUsageErrorBeforeAnythingIsWritten)
{
    QTemporaryDir dir;
    const QString image = packed(dir, "game", kGame);
    const QString out = dir.filePath("out");
    // The first path matches; the second is a prefix of a name only.
    const Result r = zivu({"extract", image, "-C", out, "--only", "media", "--only", "Media/Mus"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains("Media/Mus")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(out));

    const Result two = zivu({"extract", image, image, "-C", out, "--only", "media"});
    EXPECT_EQ(two.code, 2) << "--only names entries of one image";
    EXPECT_FALSE(QFile::exists(out));
}

TEST(CliSkipSystemUpdate, ExtractLeavesOutOnlyTheRootsUpdateFolder)
{
    Files files = kGame;
    // Both entries of the root folder have to go before the capitalised one is added; otherwise
    // the source tree would hold two folders whose names differ only in case.
    files.erase("$SystemUpdate/update.xbe");
    files.erase("$SystemUpdate/sub/part.bin");
    files["$SYSTEMUPDATE/update.xbe"] = QByteArray(4000, 'u'); // matched without case
    QTemporaryDir dir;
    const QString image = packed(dir, "game", files);
    const Result skipped = zivu({"extract", image, "-C", dir.filePath("skip"), "-q", "--skip-system-update"});
    ASSERT_EQ(skipped.code, 0) << skipped.err.toStdString();
    const QStringList tree = treeOf(dir.filePath("skip"));
    EXPECT_FALSE(tree.contains("$SYSTEMUPDATE/")) << tree.join(' ').toStdString();
    EXPECT_TRUE(tree.contains("Data/$SystemUpdate/keep.bin")) << "only the root's folder is skipped";
    EXPECT_TRUE(tree.contains("Media/Music/Track01.wma"));

    // The same image without the option does produce the folder, which proves that the image
    // contained it and that the option was what left it out.
    const Result all = zivu({"extract", image, "-C", dir.filePath("all"), "-q"});
    ASSERT_EQ(all.code, 0) << all.err.toStdString();
    EXPECT_TRUE(treeOf(dir.filePath("all")).contains("$SYSTEMUPDATE/update.xbe"));
}

// Builds an upload call for a server on this machine. The partition path corresponds to the
// E/Games folder the tests create below the server's root. The caller must supply the password
// line as input and may append further options to the returned list.
QStringList uploadArgs(quint16 port, const QStringList& images)
{
    return QStringList{"upload"} + images + QStringList{"--host",          QString("127.0.0.1:%1").arg(port),
                                                        "--user",          "xbox",
                                                        "--partition",     "/E/Games",
                                                        "--folder-pause",  "0",
                                                        "--password-stdin"};
}

TEST(CliSkipSystemUpdate, UploadSkipsTheFolderAndStillReportsSuccess)
{
    QTemporaryDir dir;
    const QString image = packed(dir, "game", kGame);
    const QString root = dir.filePath("ftp");
    // The partition folder is made beforehand, as the upload is pointed at an existing place.
    QDir(root).mkpath("E/Games");
    test::ScriptServer server;
    const quint16 port = server.start("tests/support/pyftpd.py",
                                      {"--root", root, "--user", "xbox", "--password", "xbox"});
    ASSERT_NE(port, 0);
    const Result r = zivu(uploadArgs(port, {image}) << "--game-dir"
                                                    << "G"
                                                    << "--skip-system-update",
                          "xbox\n");
    // The skipped root folder holds 4000 + 70 bytes. They must not count as missing when the
    // upload is judged, or leaving them out on purpose would spoil the exit code.
    EXPECT_EQ(r.code, 0) << "every selected byte went up and was confirmed: " << r.err.toStdString();
    const QStringList tree = treeOf(root + "/E/Games/G");
    EXPECT_FALSE(tree.contains("$SystemUpdate/")) << tree.join(' ').toStdString();
    EXPECT_TRUE(tree.contains("Data/$SystemUpdate/keep.bin"));
    EXPECT_EQ(test::readAll(root + "/E/Games/G/Media/Intro.bik"), QByteArray(5000, 'i'));
    EXPECT_EQ(tree, QStringList({"Data/", "Data/$SystemUpdate/", "Data/$SystemUpdate/keep.bin", "Data/level1.bin",
                                 "Media/", "Media/Intro.bik", "Media/Music/", "Media/Music/Track01.wma",
                                 "Media/Music/Track02.wma", "Media/Other.dat", "default.xbe"}));
}

// With several images each one goes into a subfolder named after its file, so alpha.iso ends up in
// out/alpha. The unusable image sits in the middle to show that both the one before and the one
// after it are extracted.
TEST(CliSeveralImages, ExtractGoesOnAfterAFailureAndSumsUp)
{
    QTemporaryDir dir;
    const QString a = packed(dir, "alpha", {{"a.txt", "A"}});
    const QString bad = dir.filePath("broken.iso");
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 300 * 1024 = 307200 bytes of one letter: the file exists and has a plausible length, so
        // it fails because of its content and not because it is absent or empty.
        f.write(QByteArray(300 * 1024, 'x'));
    }
    const QString c = packed(dir, "gamma", {{"sub/c.txt", "C"}});
    const QString out = dir.filePath("out");
    const Result r = zivu({"extract", a, bad, c, "-C", out});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_EQ(test::readAll(out + "/alpha/a.txt"), QByteArray("A"));
    EXPECT_EQ(test::readAll(out + "/gamma/sub/c.txt"), QByteArray("C")) << "the failure stopped nothing after it";
    EXPECT_FALSE(QFile::exists(out + "/broken"));
    const QString summary = QString::fromUtf8(r.out.mid(r.out.indexOf("zivu extract: summary")));
    const QStringList lines = summary.trimmed().split('\n');
    // A heading plus one line for each of the three images, in the order given. The size is
    // asserted first because the lines are then read by index.
    ASSERT_EQ(lines.size(), 4) << summary.toStdString();
    EXPECT_EQ(lines[1], "  " + a + ": ok");
    EXPECT_TRUE(lines[2].startsWith("  " + bad + ": failed: ")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], "  " + c + ": ok");
    EXPECT_TRUE(r.err.contains(bad.toUtf8())) << "the failure is said on stderr too";

    const Result ok = zivu({"extract", a, c, "-C", dir.filePath("out2"), "-q"});
    EXPECT_EQ(ok.code, 0) << ok.err.toStdString();
    EXPECT_EQ(ok.out, QByteArray()) << "--quiet prints no summary";

    // The same image twice would give the same subfolder twice. That is found before any
    // extraction, hence the usage code and no output folder.
    const Result same = zivu({"extract", a, a, "-C", dir.filePath("out3")});
    EXPECT_EQ(same.code, 2) << "two images into one folder";
    EXPECT_FALSE(QFile::exists(dir.filePath("out3")));
}

// A missing file between two good ones must not hide either title, yet it still turns the exit
// code to 1.
TEST(CliSeveralImages, InfoOfEachAndTheFailureCounted)
{
    QTemporaryDir dir;
    const QString a = packed(dir, "alpha", {{"default.xbe", test::makeXbe("Alpha Title")}});
    const QString c = packed(dir, "gamma", {{"default.xbe", test::makeXbe("Gamma Title")}});
    const Result r = zivu({"info", a, dir.filePath("missing.iso"), c});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.contains("Alpha Title"));
    EXPECT_TRUE(r.out.contains("Gamma Title")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(": failed: ")) << r.out.toStdString();
    const Result good = zivu({"info", a, c, "--json"});
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.out.count("\"title\""), 2) << good.out.toStdString();
}

TEST(CliSeveralImages, InfoJsonIsOneDocumentWithEachErrorInItsPlace)
{
    QTemporaryDir dir;
    const QString a = packed(dir, "alpha", {{"default.xbe", test::makeXbe("Alpha Title")}});
    // Quotes in the title check that it is escaped in the JSON; written as is, they would break
    // the parsing of the whole document.
    const QString c = packed(dir, "gamma", {{"default.xbe", test::makeXbe("Gamma \"Title\"")}});
    const QString missing = dir.filePath("missing.iso");
    const QString broken = dir.filePath("broken.iso");
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(300 * 1024, 'x'));
    }
    // The error object for one image alone is taken as the reference: the entries for failed
    // images in the combined document must have the same shape.
    const Result single = zivu({"info", missing, "--json"});
    ASSERT_EQ(single.code, 1);
    const QJsonObject singleError = QJsonDocument::fromJson(single.err).object();

    // Titles run parallel to images and need the same length, because both are read with one index
    // below.
    struct Case {
        QStringList images;
        std::vector<const char*> titles; // nullptr: that image's error
        int code;
    };
    const Case cases[] = {
        {{a, missing, broken, c}, {"Alpha Title", nullptr, nullptr, "Gamma \"Title\""}, 1},
        {{missing, a}, {nullptr, "Alpha Title"}, 1},
        {{a, c}, {"Alpha Title", "Gamma \"Title\""}, 0},
        {{missing, broken}, {nullptr, nullptr}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.images.join(' ').toStdString());
        const Result r = zivu(QStringList{"info", "--json"} + k.images);
        EXPECT_EQ(r.code, k.code) << r.err.toStdString();
        QJsonParseError parse;
        // The parser rejects anything after the first complete value, so one object printed per
        // image would fail here even if each were valid by itself.
        const QJsonDocument doc = QJsonDocument::fromJson(r.out, &parse);
        ASSERT_EQ(parse.error, QJsonParseError::NoError) << "stdout as a whole: " << r.out.toStdString();
        const QJsonObject top = doc.object();
        EXPECT_EQ(top.value("schema"), QJsonValue(2));
        EXPECT_EQ(top.value("command"), QJsonValue("info"));
        EXPECT_EQ(top.value("exit_code"), QJsonValue(k.code));
        const QJsonArray each = top.value("images").toArray();
        // This has to stop the test on a mismatch, since the loop uses the index on the images and
        // titles too.
        ASSERT_EQ(each.size(), k.images.size());
        QStringList failed;
        for (qsizetype i = 0; i < each.size(); ++i) {
            const QJsonObject o = each[i].toObject();
            EXPECT_EQ(o.value("image").toString(), k.images[i]) << "in the order given";
            if (k.titles[static_cast<std::size_t>(i)]) {
                EXPECT_EQ(o.value("title").toString(), QString::fromUtf8(k.titles[static_cast<std::size_t>(i)]));
                EXPECT_FALSE(o.contains("error"));
                continue;
            }
            failed << k.images[i];
            EXPECT_FALSE(o.contains("title"));
            EXPECT_FALSE(o.value("error").toString().isEmpty());
            EXPECT_TRUE(o.value("error").toString().contains(QFileInfo(k.images[i]).fileName()))
                << o.value("error").toString().toStdString();
            // The single image's error object, the image it concerns in both.
            EXPECT_EQ(o.keys(), singleError.keys());
            // The reference comes from a missing file, while this entry may belong to the broken
            // one, so the kind is just required to be present and not compared.
            EXPECT_FALSE(o.value("kind").toString().isEmpty());
            EXPECT_EQ(o.value("command"), singleError.value("command"));
            EXPECT_EQ(o.value("exit_code"), singleError.value("exit_code"));
        }
        // stderr: each failure as one JSON line, nothing else.
        QStringList saidOnStderr;
        for (const QByteArray& line : r.err.split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonDocument e = QJsonDocument::fromJson(line, &parse);
            ASSERT_EQ(parse.error, QJsonParseError::NoError) << line.toStdString();
            saidOnStderr << e.object().value("image").toString();
        }
        // Both lists follow the order of the arguments, so this checks number and order of the
        // failures at once. For {a, missing, broken, c} it is missing, then broken; when all
        // images are good, both are empty.
        EXPECT_EQ(saidOnStderr, failed);
    }
}

// Four images cover four outcomes: a title with characters to be replaced, an unreadable image, an
// image without a title, and a title that collides with the first. In "Halo: Combat*Evolved é?"
// the colon, the star, the accented letter and the question mark each become an underscore, giving
// "Halo_ Combat_Evolved __".
TEST(CliSeveralImages, UploadMakesAGameFolderEachNamedByTheConsolesRules)
{
    QTemporaryDir dir;
    const QString refused = packed(
        dir, "one", {{"default.xbe", test::makeXbe(u"Halo: Combat*Evolved \u00e9?"_qs)}, {"x.bin", "1"}});
    const QString bad = dir.filePath("bad.iso");
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(300 * 1024, 'x'));
    }
    // 50 + 3 = 53 characters. This image has no default.xbe to take a title from, so its folder is
    // named after the image file and cut to 42 characters, which leaves 42 times "L".
    const QString longName = QString(50, 'L') + "ong";
    const QString untitled = packed(dir, longName, {{"y.bin", "2"}});
    const QString root = dir.filePath("ftp");
    QDir(root).mkpath("E/Games");
    test::ScriptServer server;
    const quint16 port = server.start("tests/support/pyftpd.py",
                                      {"--root", root, "--user", "xbox", "--password", "xbox"});
    ASSERT_NE(port, 0);
    // Its title differs from the first one's only in case: the console would merge the two.
    const QString twin = packed(dir, "twin",
                                {{"default.xbe", test::makeXbe(u"HALO: COMBAT*EVOLVED \u00e9?"_qs)}, {"z.bin", "3"}});
    const Result r = zivu(uploadArgs(port, {refused, bad, untitled, twin}), "xbox\n");
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(twin.toUtf8() + ": failed: game folder HALO_ COMBAT_EVOLVED __")) << r.out.toStdString();
    // Two folders from four images: the unreadable one and the twin leave none. The test server
    // may well store names that differ only in case side by side, so it is the program that has to
    // refuse the twin.
    EXPECT_EQ(QDir(root + "/E/Games").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
    EXPECT_EQ(test::readAll(root + "/E/Games/Halo_ Combat_Evolved __/x.bin"), QByteArray("1"))
        << QDir(root + "/E/Games").entryList().join('|').toStdString();
    EXPECT_EQ(test::readAll(root + "/E/Games/" + QString(42, 'L') + "/y.bin"), QByteArray("2"))
        << QDir(root + "/E/Games").entryList().join('|').toStdString();
    EXPECT_TRUE(r.out.contains(bad.toUtf8() + ": failed: ")) << r.out.toStdString();

    const Result gameDir = zivu(uploadArgs(port, {refused, untitled}) << "--game-dir"
                                                                      << "G",
                                "xbox\n");
    EXPECT_EQ(gameDir.code, 2) << "--game-dir names one image's folder";
    EXPECT_FALSE(QFile::exists(root + "/E/Games/G"));
}

// Code 3 means that all images were sent but the server could not confirm their sizes. A real
// failure outranks it: with a missing image in the list the code is 1.
TEST(CliSeveralImages, ExitCodeThreeWhenOnlyTheSizesWentUnconfirmed)
{
    QTemporaryDir dir;
    const QString a = packed(dir, "alpha", {{"a.txt", "A"}});
    const QString c = packed(dir, "gamma", {{"c.txt", "C"}});
    struct Case {
        const char* name;
        QStringList images;
        int code;
    };
    const Case cases[] = {
        {"AllUnconfirmed", {a, c}, 3},
        {"AFailureComesFirst", {a, dir.filePath("missing.iso"), c}, 1},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Each case has a fresh server with its own log file, so nothing uploaded in the first
        // case affects the second.
        test::ScriptServer server;
        const quint16 port = server.start(
            "tests/support/console_ftpd.py",
            {"--log", dir.filePath(QString("log-") + cs.name), "--time-limit", "60", "--no-size", "--no-list"});
        ASSERT_NE(port, 0);
        const Result r = zivu(uploadArgs(port, cs.images), "xbox\n");
        EXPECT_EQ(r.code, cs.code) << r.err.toStdString();
        // Two in both cases, because the missing image adds a failure of its own and leaves the
        // results of the other two unchanged.
        EXPECT_EQ(r.out.count(": ok, sizes not confirmed by the console"), 2) << r.out.toStdString();
    }
}

// A signal ends the image being extracted the clean way and starts no further one.
TEST(CliSeveralImages, ASignalStopsTheWholeCall)
{
    QTemporaryDir dir;
    const QString a = packed(dir, "alpha", {{"a.txt", "A"}});
    const QString big = dir.filePath("big.iso");
    {
        // One file of about 2 GB that reads as zeros: still copying when the signal comes.
        const std::uint32_t size = 2000u * 1000u * 1000u;
        // The file starts at sector 100, so the image is 100 * 2048 + 2000000000 = 2000204800
        // bytes long. The ull suffix makes the sum 64 bits wide.
        test::ImageBuilder b(100ull * 2048 + size);
        b.descriptor(33, 2048).table(33, test::chainTable({test::file("big.bin", size, 100)}));
        b.writeTo(big);
    }
    const QString c = packed(dir, "gamma", {{"c.txt", "C"}});
    const QString out = dir.filePath("out");
    QProcess p;
    // The order is essential: alpha is finished, big is in progress and gamma is still waiting
    // when the signal arrives, so one run shows all three states.
    p.start(test::binaryPath("zivu"), {"extract", a, big, c, "-C", out});
    ASSERT_TRUE(p.waitForStarted(5000));
    QElapsedTimer t;
    t.start();
    // The folder for big appears once the second image has begun. The wait also ends after ten
    // seconds or when the process exits, and the assertion after it tells those cases apart from
    // success.
    while (!QFile::exists(out + "/big") && t.elapsed() < 10000 && p.state() == QProcess::Running)
        QThread::msleep(5);
    ASSERT_TRUE(QFile::exists(out + "/big"));
    // A short delay lets the run get from creating the folder to copying the data.
    QThread::msleep(50);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    // 143 is 128 + 15, the shell's convention for SIGTERM. Together with the normal exit status it
    // shows that the program handled the signal and chose this code, since a process killed by the
    // signal would be reported as crashed.
    EXPECT_EQ(p.exitCode(), 143);
    const QByteArray outText = p.readAllStandardOutput();
    EXPECT_EQ(test::readAll(out + "/alpha/a.txt"), QByteArray("A"));
    EXPECT_FALSE(QFile::exists(out + "/big/big.bin")) << "no partial file under its final name";
    EXPECT_FALSE(QFile::exists(out + "/gamma")) << "no image is started after the signal";
    // The summary still accounts for images that were not completed, and tells the one cut short
    // from the one that had not begun.
    EXPECT_TRUE(outText.contains((big + ": interrupted").toUtf8())) << outText.toStdString();
    EXPECT_TRUE(outText.contains((c + ": not started (interrupted)").toUtf8())) << outText.toStdString();
}

} // namespace
} // namespace zivu
