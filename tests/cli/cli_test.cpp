// SPDX-License-Identifier: MIT
#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include <fcntl.h>
#include <set>
#include <unistd.h>
#include <vector>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using test::ImageBuilder;

using Result = test::ProcessResult;

// Takes the arguments as a shell would pass them, without the program name, and hands back the
// exit code, stdout and stderr as separate values. Tests that need raw argument bytes or a memory
// measurement start their own process instead.
Result zivu(const QStringList& args)
{
    return test::runZivu(args, 60000);
}

std::vector<QByteArray> lines(const QByteArray& text)
{
    // Dropping empty pieces is what makes the size of the result a line count: "a\nb\n" splits
    // into "a", "b" and "", and the last is no line. A blank line in the output therefore goes
    // unnoticed here.
    std::vector<QByteArray> out;
    for (const QByteArray& l : text.split('\n'))
        if (!l.isEmpty())
            out.push_back(l);
    return out;
}

// The one image of a JSON document of schema 2: its frame checked, its object returned.
QJsonObject onlyImage(const QByteArray& out, const char* command = "info")
{
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(out, &error).object();
    // EXPECT and not ASSERT, as gtest's fatal checks can only stand in a function returning void.
    // After a parse error the document is an empty object, so the checks below fail too instead of
    // crashing.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.toStdString();
    EXPECT_EQ(doc.value("schema").toInt(), 2);
    EXPECT_EQ(doc.value("command").toString(), QString::fromLatin1(command));
    const QJsonArray images = doc.value("images").toArray();
    EXPECT_EQ(images.size(), 1) << out.toStdString();
    // An empty array must not be indexed. With an empty object the caller's value() calls yield
    // defaults, so its own checks fail with a message.
    return images.isEmpty() ? QJsonObject() : images[0].toObject();
}

// A failure says why in exactly one line, on stderr only.
void expectOneLineError(const Result& r, const QByteArray& prefix)
{
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.startsWith(prefix)) << r.err.toStdString();
    // This and the next check belong together: one newline in all, and it is the last byte, so the
    // message is a single complete line.
    EXPECT_TRUE(r.err.endsWith('\n'));
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
}

// Compares the listing with the fixture's manifest in both directions: a missing, an extra and a
// repeated entry each make it fail. The order of the lines is left open.
TEST(CliFixtures, LsListsExactlyTheManifest)
{
    for (const char* name : {"basic", "deep"}) {
        SCOPED_TRACE(name);
        const test::Tree manifest = test::readManifest(test::fixturePath(QString::fromLatin1(name) + ".manifest"));
        const Result r = zivu({QStringLiteral("ls"), test::fixturePath(QString::fromLatin1(name) + ".iso")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.isEmpty());
        // The manifest keeps folder paths bare and marks them with isDir, while ls prints them
        // with a trailing slash, so the slash is added here before comparing.
        std::set<QByteArray> want;
        for (const auto& [path, item] : manifest)
            want.insert(item.isDir ? path + '/' : path);
        const std::vector<QByteArray> got = lines(r.out);
        EXPECT_EQ(std::set<QByteArray>(got.begin(), got.end()), want);
        // The set above swallows duplicates, so only the count of the raw lines can reveal them.
        EXPECT_EQ(got.size(), want.size()) << "an entry listed twice";
    }
}

// Each long line is size, attributes and path. Every line is looked up in the manifest, and the
// equal counts checked first rule out a shorter or longer listing.
TEST(CliFixtures, LsLongShowsSizesAndAttributes)
{
    const test::Tree manifest = test::readManifest(test::fixturePath(QStringLiteral("basic.manifest")));
    const Result r = zivu(
        {QStringLiteral("ls"), QStringLiteral("--long"), test::fixturePath(QStringLiteral("basic.iso"))});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const std::vector<QByteArray> got = lines(r.out);
    ASSERT_EQ(got.size(), manifest.size());
    for (const QByteArray& line : got) {
        // simplified() reduces each run of blanks to one space, so column padding does not matter.
        // A path with a space would give more than three parts and stop at the next check.
        const QList<QByteArray> parts = line.simplified().split(' ');
        ASSERT_EQ(parts.size(), 3) << line.toStdString();
        const QByteArray path = parts[2];
        if (path.endsWith('/')) {
            // The slash at the end is cut off because the manifest's keys are without it: "media/"
            // is looked up as "media".
            const auto it = manifest.find(path.chopped(1));
            // Must be fatal: the iterator is dereferenced right after, and end() may not be.
            ASSERT_NE(it, manifest.end()) << path.toStdString();
            EXPECT_TRUE(it->second.isDir);
            EXPECT_EQ(parts[0], "-");
            EXPECT_EQ(parts[1], "0x10");
        } else {
            const auto it = manifest.find(path);
            ASSERT_NE(it, manifest.end()) << path.toStdString();
            EXPECT_EQ(parts[0].toULongLong(), it->second.size) << path.toStdString();
            EXPECT_EQ(parts[1], "0x20");
        }
    }
}

TEST(CliFixtures, InfoJson)
{
    // What info must report for one fixture; total is the sum of the file sizes in bytes, not the
    // size of the image file.
    struct Case {
        const char* image;
        int files, folders;
        qint64 total;
        const char* title;
    };
    for (const Case& c : {Case{"basic.iso", 15, 5, 26660, "Basic Fixture"}, Case{"deep.iso", 40, 40, 350, ""}}) {
        SCOPED_TRACE(c.image);
        const QString path = test::fixturePath(QString::fromLatin1(c.image));
        const Result r = zivu({QStringLiteral("info"), path, QStringLiteral("--json")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The whole document is one line, so a script can read one line per run.
        ASSERT_EQ(r.out.count('\n'), 1);
        const QJsonObject o = onlyImage(r.out);
        EXPECT_EQ(o.value("image").toString(), path);
        EXPECT_FALSE(o.contains("image_bytes")) << "a UTF-8 path has its text only";
        EXPECT_EQ(o.value("size").toInteger(), QFileInfo(path).size());
        // Compared as a JSON value, so a missing key, a number or the string "true" does not pass
        // for true.
        EXPECT_EQ(o.value("header_id"), QJsonValue(true));
        EXPECT_EQ(o.value("tail_id"), QJsonValue(true));
        EXPECT_EQ(o.value("files").toInteger(), c.files);
        EXPECT_EQ(o.value("folders").toInteger(), c.folders);
        EXPECT_EQ(o.value("total_bytes").toInteger(), c.total);
        // For deep.iso the expected title is empty, and toString() gives an empty string for an
        // absent key as well, so this case accepts either form.
        EXPECT_EQ(o.value("title").toString(), QString::fromLatin1(c.title));
    }
}

TEST(CliFixtures, InfoText)
{
    const Result r = zivu({QStringLiteral("info"), test::fixturePath(QStringLiteral("basic.iso"))});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Looks for parts of the output only, so the order of the lines stays free. The Kb figure is
    // in units of 1024 without a fraction: 26660 / 1024 is 26.03, shown as 26.
    for (const char* want : {"File              : basic.iso, 640 Kb", "Header ID         : Identifier found - [OK!]",
                             "Number of files   : 15", "Number of folders : 5",
                             "Total zIVU size   : 26 Kb (26660 bytes)", "XBE title         : Basic Fixture"})
        EXPECT_TRUE(r.out.contains(want)) << want << "\n" << r.out.toStdString();
}

// Exit code 2 is kept for a wrong command line; an image that cannot be read gives 1. Scripts can
// tell the two apart by that alone.
TEST(CliUsage, BadUsageExits2)
{
    const QString img = test::fixturePath(QStringLiteral("basic.iso"));
    // Covers an unknown command, a missing argument, an unknown option, one argument too many, and
    // options a command does not take, such as --json with check. The image used is a good one, so
    // a refusal can only come from the arguments.
    const std::vector<QStringList> cases = {
        {QStringLiteral("bogus")},
        {QStringLiteral("info")},
        // Several images are taken now; what names one image's parts still takes only one.
        {QStringLiteral("extract"), img, img, QStringLiteral("--only"), QStringLiteral("media")},
        {QStringLiteral("upload"), img, img, QStringLiteral("--host"), QStringLiteral("127.0.0.1:1"),
         QStringLiteral("--user"), QStringLiteral("x"), QStringLiteral("--partition"), QStringLiteral("/E/Games"),
         QStringLiteral("--game-dir"), QStringLiteral("G")},
        {QStringLiteral("info"), QStringLiteral("--nope"), img},
        {QStringLiteral("ls")},
        {QStringLiteral("ls"), img, QStringLiteral("a"), QStringLiteral("b")},
        {QStringLiteral("pack"), QStringLiteral("only-one")},
        {QStringLiteral("check")},
        {QStringLiteral("check"), img, QStringLiteral("--json")},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = zivu(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.startsWith("zivu")) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    }
    // Nothing asked: the usage is the error, on stderr.
    const Result none = zivu({});
    // Unlike the cases above, the number of lines is not limited here, since a usage text may need
    // several. The prefix differs as well: "usage: zivu" in place of "zivu".
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.out.isEmpty()) << none.out.toStdString();
    EXPECT_TRUE(none.err.startsWith("usage: zivu")) << none.err.toStdString();
}

// Help that was asked for is a success: it goes to stdout with exit code 0. The same kind of text
// goes to stderr with 2 when no argument is given.
TEST(CliUsage, HelpForEveryCommand)
{
    for (const char* cmd : {"info", "ls", "check", "pack"}) {
        SCOPED_TRACE(cmd);
        const Result r = zivu({QString::fromLatin1(cmd), QStringLiteral("--help")});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.out.startsWith(QByteArray("usage: zivu ") + cmd)) << r.out.toStdString();
        EXPECT_TRUE(r.err.isEmpty());
    }
    const Result top = zivu({QStringLiteral("--help")});
    EXPECT_EQ(top.exitCode, 0);
    // The two spaces before and the one after the name match an indented entry of the command
    // list, not a mention of the word within a sentence.
    for (const char* cmd : {"info", "ls", "check", "pack"})
        EXPECT_TRUE(top.out.contains(QByteArray("  ") + cmd + ' ')) << cmd;
}

// The tests build images in memory with ImageBuilder, save them with write(), which returns the
// path for the command line, and use dir_ as their temporary folder.
class CliImages : public test::ImageFileTest {};

TEST_F(CliImages, UnreadableImagesFailWithOneLine)
{
    // Sector 33, where the root table should lie, starts at 33 * 2048 = 67584. This image ends 56
    // bytes before that.
    ImageBuilder tooSmall(67528);
    tooSmall.descriptor(33, 2048);
    // Large enough for a root table but without a descriptor, so the search for the identifier is
    // what fails.
    ImageBuilder noId(200 * 1024);
    // A cycle: the root at sector 33 holds "loop" at 40, whose entry "back" points to 33 again. A
    // walk that did not remember its tables would never end.
    ImageBuilder damaged(100 * 2048);
    damaged.descriptor(33, 2048)
        .table(33, chainTable({file("ok"), dir("loop", 40)}))
        .table(40, chainTable({dir("back", 33)}));
    // The two entries called "same" have another between them, so comparing neighbours alone would
    // not find the repeat. They sit in a subfolder to show that the message carries the full path.
    ImageBuilder twins(100 * 2048);
    twins.descriptor(33, 2048)
        .table(33, chainTable({file("a", 1), dir("d", 40)}))
        .table(40, chainTable({file("same", 1), file("other", 2), file("same", 3)}));
    struct Case {
        const char* what;
        QString path;
        QByteArray reason;
    };
    // The reasons are beginnings, not whole messages: those ending in a space are followed by
    // further text that is not checked here.
    const std::vector<Case> cases = {
        {"too small", write(tooSmall, "small.iso"), "Error! Not an zIVU? Error! Wrong filesize!"},
        {"no identifier", write(noId, "noid.iso"), "No volume identifier at any partition start of "},
        {"damaged tree", write(damaged, "damaged.iso"),
         "Damaged image at loop/back: this folder's table is already on the path or was walked before"},
        {"missing file", dir_.filePath(QStringLiteral("missing.iso")), "Unable to open the image "},
        {"a name twice in one folder", write(twins, "twins.iso"),
         "Damaged image at d/same: a name occurs twice in one folder"},
    };
    // All three commands must refuse an image with the same reason; only the command's name in
    // front of it changes.
    for (const Case& c : cases) {
        for (const char* cmd : {"info", "ls", "check"}) {
            SCOPED_TRACE(std::string(c.what) + " / " + cmd);
            const Result r = zivu({QString::fromLatin1(cmd), c.path});
            expectOneLineError(r, QByteArray("zivu ") + cmd + ": " + c.reason);
        }
    }
}

// A name from an image may not break the rule of one line per entry, nor send control bytes to a
// terminal. The backslash is doubled too, so a name with a real newline and one with a backslash
// and an "n" stay distinct.
TEST_F(CliImages, LsEscapesControlCharacters)
{
    ImageBuilder b(100 * 2048);
    b.descriptor(33, 2048)
        .table(33, chainTable({file("tab\there"), file("new\nline"), file("bell\x07"), file("back\\slash"),
                               file("caf\xE9"), file("utf\xC3\xA9"), dir("d\x1b", 40)}))
        .table(40, chainTable({file("in\rside")}));
    const Result r = zivu({QStringLiteral("ls"), write(b, "names.iso")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The lone byte E9 is not valid UTF-8 and is shown as the character of that number, written as
    // C3 A9. The valid pair C3 A9 passes unchanged. Entries appear in the order of the table, each
    // folder followed at once by its contents, and the folder's part of a path is escaped as well.
    EXPECT_EQ(r.out, QByteArray("tab\\there\n"
                                "new\\nline\n"
                                "bell\\x07\n"
                                "back\\\\slash\n"
                                "caf\xC3\xA9\n"
                                "utf\xC3\xA9\n"
                                "d\\x1b/\n"
                                "d\\x1b/in\\rside\n"));
}

// Findings are a result, not a failure: they are listed on stdout with exit code 1 and stderr
// stays empty. An unreadable image also exits with 1 but writes to stderr.
TEST_F(CliImages, CheckListsFindingsAndExitsOneWhenThereAreAny)
{
    // Two names here are reported in any mode, ".." and the one with a newline. "a:b" counts only
    // under --console.
    ImageBuilder unsafe(100 * 2048);
    unsafe.descriptor(33, 2048)
        .table(33, chainTable({file("fine"), file(".."), dir("d", 40)}))
        .table(40, chainTable({file("new\nline"), file("a:b")}));
    // Nothing here is reported without --console. The name of 43 bytes is one over the limit of
    // 42. The last name needs its length of 9 spelled out, or the string would end at the NUL; its
    // colon comes after the NUL and gives no finding, unlike the one in "a:b".
    ImageBuilder consoleOnly(100 * 2048);
    consoleOnly.descriptor(33, 2048)
        .table(33, chainTable({file("Readme"), file("README"), dir("d", 40)}))
        .table(40, chainTable({file(std::string(43, 'x')), file(std::string("cut\0:here", 9))}));
    const QString unsafePath = write(unsafe, "unsafe.iso");
    const QString consolePath = write(consoleOnly, "console.iso");
    const QString basic = test::fixturePath(QStringLiteral("basic.iso"));
    struct Case {
        QString image;
        bool console;
        int exitCode;
        QByteArray out;
    };
    const std::vector<Case> cases = {
        {basic, false, 0, basic.toUtf8() + ": no findings\n"},
        {basic, true, 0, basic.toUtf8() + ": no findings\n"},
        {unsafePath, false, 1, ".. (not usable as a file name)\nd/new\\nline (not usable as a file name)\n"},
        {unsafePath, true, 1,
         ".. (not usable as a file name)\nd/new\\nline (not usable as a file name)\n"
         "d/a:b (a character the console does not accept)\n"},
        {consolePath, false, 0, consolePath.toUtf8() + ": no findings\n"},
        {consolePath, true, 1,
         "README (equal to Readme when case is ignored)\nd/" + QByteArray(43, 'x') + " (longer than 42 bytes)\n"},
    };
    for (const Case& c : cases) {
        // The switch is added after the image path, so the console cases also show that an option
        // may follow it.
        QStringList args = {QStringLiteral("check"), c.image};
        if (c.console)
            args << QStringLiteral("--console");
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = zivu(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_EQ(r.out.toStdString(), c.out.toStdString());
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
}

// A million entries in 138 folders: the name checks keep only the open folders' names, so
// the whole check stays far below 64 MiB.
TEST_F(CliImages, CheckOfAMillionEntriesStaysSmall)
{
    // 138 folders of 7281 files make 1,004,778 entries, the number checked at the end.
    constexpr int kFolders = 138;
    constexpr int kPerFolder = 7281; // 36-byte entries: 262,116 bytes of table
    // 128 * 2048 = 262,144 bytes per folder table. The entries leave 28 bytes of it, too few for
    // another one, so a longer name or a higher count needs more sectors here.
    constexpr std::uint32_t kTableSectors = 128;
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Room for the 40 sectors before the first folder table, all folder tables, and one spare
    // sector at the end.
    ImageBuilder b((40 + static_cast<std::uint64_t>(kFolders) * kTableSectors) * 2048 + 2048);
    std::vector<test::RawEntry> root;
    for (int f = 0; f < kFolders; ++f) {
        // The tables lie back to back from sector 40: folder 0 at 40, folder 1 at 168, the last at
        // 40 + 137 * 128 = 17576. None may overlap, or the walk would read another folder's
        // entries.
        const std::uint32_t sector = 40 + static_cast<std::uint32_t>(f) * kTableSectors;
        std::vector<test::RawEntry> entries;
        entries.reserve(kPerFolder);
        for (int i = 0; i < kPerFolder; ++i) {
            // 20 bytes, longer than a string keeps inline; all of them fine names.
            std::string name = "a_rather_long_nam";
            // Writes i as three base-36 digits, lowest first: 7280 becomes "8m5". Each name is
            // thus unique in its folder, which it must be, as a repeated name counts as damage.
            // The last digit needs no modulo, since 7280 / 1296 is only 5.
            name += {digits[i % 36], digits[i / 36 % 36], digits[i / 1296]};
            entries.push_back(file(name));
        }
        b.table(sector, chainTable(std::move(entries), kTableSectors * 2048));
        // The size given here has to match the one chainTable got for the same folder.
        root.push_back(dir("folder" + std::to_string(f), sector, kTableSectors * 2048));
    }
    // The root table takes two sectors, 33 and 34, and so stays clear of the first folder at 40.
    // Its size is stated in both calls and must agree.
    b.descriptor(33, 4096).table(33, chainTable(root, 4096));
    const QString path = write(b, "million.iso");

    // The peak is measured by a small parent of its own: a child forked or spawned from
    // this test process would count this process's memory as its own.
    const char* script =
        "import os, sys\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    fd = os.open(os.devnull, os.O_WRONLY)\n"
        "    os.dup2(fd, 1)\n"
        "    os.execv(sys.argv[1], sys.argv[1:])\n"
        "_, status, usage = os.wait4(pid, 0)\n"
        "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)\n";
    QProcess p;
    // With -c, Python's sys.argv[1] is the zivu binary and the rest its arguments. The child's
    // stdout goes to the null device, so the pipe carries just the parent's line with exit code
    // and peak; its stderr stays open for the failure message below.
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QString::fromLatin1(script), test::binaryPath(QStringLiteral("zivu")),
             QStringLiteral("check"), path, QStringLiteral("--console")});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QList<QByteArray> got = p.readAllStandardOutput().trimmed().split(' ');
    ASSERT_EQ(got.size(), 2) << p.readAllStandardError().toStdString();
    // Exit code 0 under --console means no finding at all, so the run went through the name checks
    // and did not stop at an error.
    EXPECT_EQ(got[0], "0") << "every name is fine";
    const long peakKib = got[1].toLong();
    // toLong() gives 0 for text that is no number, and 0 would pass the upper limit below. This
    // check keeps a failed measurement from looking like a good one.
    EXPECT_GT(peakKib, 0);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow memory and freed-block quarantine are no measure of ours.
    EXPECT_LT(peakKib, 64 * 1024) << "peak in KiB";
#endif
    // Puts the figure into gtest's report, so it can be followed even while the test passes.
    RecordProperty("peak_rss_kib", static_cast<int>(peakKib));
    // The walk went through every entry.
    const Result info = zivu({QStringLiteral("info"), path, QStringLiteral("--json")});
    EXPECT_EQ(onlyImage(info.out).value("files").toInteger(), 1004778) << info.out.toStdString();
}

// The title holds quotes, a backslash, a tab and a letter beyond ASCII. Parsing the output again
// must give the same string, whichever escapes the writer chose.
TEST_F(CliImages, InfoJsonEscapesTheTitle)
{
    const QString title = QStringLiteral("Say \"hi\" \\ \t\u00e9");
    const QByteArray xbe = test::makeXbe(title);
    ImageBuilder b(100 * 2048);
    // The entry names sector 50 as the start of the file, so the XBE's bytes must be put at 50 *
    // 2048. The two numbers have to change together.
    b.descriptor(33, 2048)
        .table(33, chainTable({file("default.xbe", static_cast<std::uint32_t>(xbe.size()), 50)}))
        .put(50 * 2048, xbe);
    const Result r = zivu({QStringLiteral("info"), QStringLiteral("--json"), write(b, "t.iso")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject o = onlyImage(r.out);
    EXPECT_EQ(o.value("title").toString(), title);
    EXPECT_EQ(o.value("files").toInteger(), 1);
    EXPECT_EQ(o.value("total_bytes").toInteger(), xbe.size());
}

// A title from the image can hold ESC and OSC sequences: the text lines show it escaped as
// names are, JSON keeps it as it is.
TEST_F(CliImages, InfoEscapesAHostileTitleAndJsonKeepsIt)
{
    // Has ESC, BEL and a newline, and also U+009B, a control character beyond the ASCII range that
    // some terminals take as the start of a sequence just like ESC with "[".
    const QString title = QStringLiteral("\x1b]0;owned\x07\x1b[2J\u009b6n\\ok\n");
    const QByteArray xbe = test::makeXbe(title);
    ImageBuilder b(100 * 2048);
    b.descriptor(33, 2048)
        .table(33, chainTable({file("default.xbe", static_cast<std::uint32_t>(xbe.size()), 50)}))
        .put(50 * 2048, xbe);
    const QString image = write(b, "t.iso");
    const Result text = zivu({QStringLiteral("info"), image});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    // The title's own newline shows as a backslash and "n"; the real newline after it ends the
    // line. U+009B appears as \x9b.
    EXPECT_TRUE(text.out.contains("XBE title         : \\x1b]0;owned\\x07\\x1b[2J\\x9b6n\\\\ok\\n\n"))
        << text.out.toStdString();
    // Searched in the whole output, so no other line may let the raw byte through either.
    EXPECT_FALSE(text.out.contains('\x1b'));
    EXPECT_FALSE(text.out.contains('\x07'));
    const Result json = zivu({QStringLiteral("info"), QStringLiteral("--json"), image});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    EXPECT_EQ(onlyImage(json.out).value("title").toString(), title);
}

TEST_F(CliImages, InfoShowsAGamePartition)
{
    // 16640 sectors of 2048 bytes. The builder gets it as its second argument, and the sector
    // numbers used below count from there, not from the start of the file.
    const std::uint64_t start = 34078720;
    ImageBuilder b(start + 100 * 2048, start);
    b.descriptor(33, 2048).table(33, chainTable({file("x", 7)}));
    const Result r = zivu({QStringLiteral("info"), write(b, "disc.iso")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Game partition at : 34078720\n")) << r.out.toStdString();
    // The size shown is that of the partition: 100 * 2048 bytes are 200 Kb, while the whole file
    // has 33480.
    EXPECT_TRUE(r.out.contains("File              : disc.iso, 200 Kb\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Number of files   : 1\n"));
}

// A file name that is not UTF-8 must reach the open as the bytes the shell gave, not
// decoded to text and encoded again.
TEST_F(CliImages, AnImageNamedInBytesThatAreNotUtf8Opens)
{
    const QByteArray bytes = test::readAll(test::fixturePath(QStringLiteral("basic.iso")));
    const test::Tree manifest = test::readManifest(test::fixturePath(QStringLiteral("basic.manifest")));
    // The same name in two spellings, which must agree: octal escapes for printf and the bytes
    // themselves. \351 is E9, for instance. An empty label is contained in any output, so it
    // switches that check off.
    struct Name {
        const char* octal; // for the shell's printf
        QByteArray raw;
        QByteArray label; // the info's File line, when checked
    } names[] = {
        {"caf\\351.iso", "caf\xE9.iso", "File              : caf\xC3\xA9.iso, 640 Kb\n"},
        // A character beyond the 16-bit range next to a byte no UTF-8 sequence has.
        {"\\360\\237\\230\\200\\377.iso", "\xF0\x9F\x98\x80\xFF.iso", ""},
    };
    const char* commands[] = {"info", "info --json", "ls", "extract -C out"};
    for (std::size_t n = 0; n < std::size(names); ++n) {
        const Name& name = names[n];
        // Joined as bytes and never turned into a QString as a whole, since that could not carry
        // E9 or FF back unchanged.
        const QByteArray image = QFile::encodeName(dir_.path()) + '/' + name.raw;
        // The temporary folder's own clean-up goes by QString names and would leave this one.
        struct Unlink {
            const QByteArray& path;
            // Runs as well when a fatal check leaves the test early. It only refers to the path,
            // which is declared before it and so outlives it.
            ~Unlink() { ::unlink(path.constData()); }
        } remove{image};
        {
            // Opened by the system call, which takes the name as plain bytes; QFile then adopts
            // the descriptor and closes it. The inner block ends before zivu starts, so the
            // content is completely written by then.
            const int fd = ::open(image.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            QFile f;
            ASSERT_TRUE(f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
            ASSERT_EQ(f.write(bytes), bytes.size());
        }
        for (const char* command : commands) {
            SCOPED_TRACE(std::string(command) + " / name " + std::to_string(n));
            const QString out = dir_.filePath(QStringLiteral("out"));
            // Each command starts without the folder, so the tree compared below can only come
            // from this run. "-C out" is relative and meets this path through the working
            // directory.
            QDir(out).removeRecursively();
            // QProcess would encode the argument as UTF-8; the shell passes the bytes as they are.
            QProcess p;
            p.setWorkingDirectory(dir_.path());
            // The binary arrives as $0. The command is put in unquoted so that "extract -C out"
            // splits into words, while the quotes around printf keep the name one argument.
            // Through exec the shell is replaced, so the exit code is zivu's own.
            p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"),
                                                QStringLiteral("exec \"$0\" %1 \"$(printf '%2')\"")
                                                    .arg(QString::fromLatin1(command), QString::fromLatin1(name.octal)),
                                                test::binaryPath(QStringLiteral("zivu"))});
            ASSERT_TRUE(p.waitForFinished(30000));
            const QByteArray text = p.readAllStandardOutput();
            ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
            const QByteArray cmd(command);
            if (cmd == "info") {
                EXPECT_TRUE(text.contains("Number of files   : 15\n")) << text.toStdString();
                EXPECT_TRUE(text.contains(name.label)) << text.toStdString();
            } else if (cmd == "info --json") {
                // The path's own bytes beside its display text, for a script to open it by.
                const QJsonObject o = onlyImage(text);
                EXPECT_EQ(o.value("files").toInteger(), 15) << text.toStdString();
                // The image was named relative to the working directory, so the bytes are just the
                // file name. For a path in valid UTF-8 this key is absent, as InfoJson checks.
                EXPECT_EQ(QByteArray::fromBase64(o.value("image_bytes").toString().toLatin1()), name.raw);
                EXPECT_FALSE(o.value("image").toString().isEmpty());
            } else if (cmd == "ls") {
                EXPECT_EQ(lines(text).size(), manifest.size()) << text.toStdString();
            } else {
                // An empty string means no difference between the manifest and the extracted tree.
                EXPECT_EQ(test::diffTrees(manifest, test::readTree(out)), "");
            }
        }
    }
}

// The output folder keeps its bytes too: "-C caf\xE9/sub" is made as named, parents included,
// and the tree lands in it, not in a folder of a re-encoded name.
TEST_F(CliImages, AnOutputFolderNamedInBytesThatAreNotUtf8IsMadeAndUsedAsNamed)
{
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    // The shell's printf turns \351 into the byte E9. Neither "caf\xE9" nor "sub" exists yet, so
    // extract has to make both.
    p.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("exec \"$0\" extract \"$1\" -C \"$(printf 'caf\\351/sub')\" --quiet"),
             test::binaryPath(QStringLiteral("zivu")), test::fixturePath(QStringLiteral("basic.iso"))});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Built from bytes for the system calls below, which compare names as they are stored.
    const QByteArray made = QFile::encodeName(dir_.path()) + "/caf\xE9/sub";
    struct stat st {};
    ASSERT_EQ(::stat(made.constData(), &st), 0) << "no folder of the given bytes";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the folder of the given bytes: no second one under a decoded name.
    std::vector<QByteArray> names;
    // If the folder cannot be opened the list stays empty and the comparison below fails.
    if (DIR* d = ::opendir(QFile::encodeName(dir_.path()).constData())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // The image is read from the fixtures, so the output's parent folder must be the only entry. A
    // second one would be a copy under a re-encoded name.
    EXPECT_EQ(names, std::vector<QByteArray>{QByteArray("caf\xE9")});
    // One known file of the fixture, 1200 bytes long, stands for the tree here; the full
    // comparison is made in the test before this one.
    const QByteArray probe = made + "/media/zeta.dat";
    EXPECT_EQ(::stat(probe.constData(), &st), 0) << "the tree is not in it";
    EXPECT_EQ(st.st_size, 1200);
    // Qt cannot name what is below it; rm can.
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--"), dir_.path()});
}

// Packs a folder and lists the result, so writer and reader have to agree on names and structure.
// The contents of the files are not compared.
TEST_F(CliImages, PackedTreeListsBack)
{
    const QString src = dir_.filePath(QStringLiteral("src"));
    test::writeAll(src + "/b.txt", "bee");
    test::writeAll(src + "/A/inner.bin", QByteArray(3000, 'x'));
    // A folder without files has no path of its own among the files written above, so it must be
    // made separately. It has to survive packing as an entry.
    QDir().mkpath(src + "/empty");
    const QString img = dir_.filePath(QStringLiteral("packed.iso"));
    const Result pack = zivu({QStringLiteral("pack"), src, img});
    ASSERT_EQ(pack.exitCode, 0) << pack.err.toStdString();
    const Result ls = zivu({QStringLiteral("ls"), img});
    ASSERT_EQ(ls.exitCode, 0) << ls.err.toStdString();
    // Name order with a-z folded, a folder's contents right after it.
    EXPECT_EQ(ls.out, QByteArray("A/\nA/inner.bin\nb.txt\nempty/\n"));
}

} // namespace
} // namespace zivu
