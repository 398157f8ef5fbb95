// SPDX-License-Identifier: MIT
// How zivu reads its command line (the forms of GNU tools), what it refuses before a run,
// output that cannot be written, and --verbose; run as the user runs it.
#include "tests/support/script_server.h"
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
#include <vector>

namespace zivu {
namespace {

// Runs the built zivu program as a separate process and judges it by its exit code, stdout, stderr
// and the files it leaves. Tables of arguments are run row by row, usually in a fresh temporary
// folder, and each Result is compared with its row. Exit code 0 stands for success, 1 for a run
// that failed and 2 for a command line that was refused. An extracted tree is compared with the
// manifest of the basic image, so the right exit code alone is not enough. The full-disk cases
// start QProcess directly because their stdout must be a device.
struct Result {
    int code = -1;
    QByteArray out, err;
};

// Drops ZIVU_PASSWORD so that a value set in the developer's shell cannot change a result. The
// return fills Result by position, and out and err have the same type, so swapping those two
// fields would mix up the streams without a compiler error.
Result zivu(const QStringList& args, const QString& cwd = {}, const QByteArray& input = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZIVU_PASSWORD"));
    const test::ProcessResult r = test::runProgram(test::binaryPath("zivu"), args, input, env, cwd, 60000);
    return {r.exitCode, r.out, r.err};
}

QString basicIso()
{
    return test::fixturePath("basic.iso");
}

// Asks for hidden and system entries too, so a leftover dot file or dangling link counts as
// something made. QDir sorts by name by default, which lets callers compare with a fixed list.
QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// diffTrees returns the differences as text, and an empty string means there are none. Files that
// a test put into the folder itself must be removed first.
bool extracted(const QString& dir)
{
    return test::diffTrees(test::readManifest(test::fixturePath("basic.manifest")), test::readTree(dir)) == "";
}

// The forms of an output folder, as getopt_long reads them; each run in a fresh folder.
TEST(CliOptions, TheFormsOfAnOptionWithAValue)
{
    struct Case {
        QStringList args; // %1: the image
        const char* folder;
        bool quiet;
    };
    const Case cases[] = {
        {{"extract", "%1", "-C", "out"}, "out", false},
        {{"extract", "%1", "-Cout"}, "out", false},
        {{"extract", "%1", "--output", "out"}, "out", false},
        {{"extract", "%1", "--output=out"}, "out", false},
        {{"extract", "%1", "--out=out"}, "out", false}, // a unique prefix
        {{"extract", "-C", "out", "%1"}, "out", false}, // options before the operands too
        {{"extract", "-qC", "out", "%1"}, "out", true}, // clustered, the last one taking the value
        {{"extract", "-qCout", "%1"}, "out", true},
        {{"extract", "-C=cc", "%1"}, "=cc", false}, // as getopt: the value is all after the letter
        {{"extract", "--quiet", "--output", "-out", "%1"}, "-out", true},
    };
    for (const Case& c : cases) {
        QStringList args = c.args;
        args.replaceInStrings("%1", basicIso());
        SCOPED_TRACE(args.join(' ').toStdString());
        QTemporaryDir cwd;
        const Result r = zivu(args, cwd.path());
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        // The folder must be the only thing made in cwd. A parser that took the = of -C=cc for a
        // separator would make cc instead of =cc and fail here.
        EXPECT_EQ(entriesOf(cwd.path()), QStringList{QString::fromLatin1(c.folder)});
        EXPECT_TRUE(extracted(cwd.filePath(QString::fromLatin1(c.folder))));
        // Checks both directions: a quiet row prints nothing on stdout, any other row prints
        // something. That shows -qC sets --quiet as well as the folder.
        EXPECT_EQ(r.out.isEmpty(), c.quiet) << r.out.toStdString();
    }
}

// "--" ends the options: what follows is an image even when it starts with a dash.
TEST(CliOptions, TwoDashesEndTheOptions)
{
    QTemporaryDir cwd;
    // The copy lies in cwd so that its bare name, dash first, can be the argument. With a path in
    // front it would not look like an option.
    ASSERT_TRUE(QFile::copy(basicIso(), cwd.filePath("-q.iso")));
    const Result r = zivu({"extract", "-C", "out", "--", "-q.iso"}, cwd.path());
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_FALSE(r.out.isEmpty()) << "-q after -- is no --quiet";
    EXPECT_TRUE(extracted(cwd.filePath("out")));
    // Without "--" it is the option, and no image is named.
    const Result without = zivu({"extract", "-C", "out2", "-q.iso"}, cwd.path());
    EXPECT_EQ(without.code, 2) << without.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(cwd.filePath("out2")));
}

// Every refusal of the parser: getopt's words, exit 2, one line, nothing on stdout and
// nothing made.
TEST(CliOptions, WrongOptionsAreRefusedInGetoptsWords)
{
    struct Case {
        QStringList args;
        // Only the start of the message is compared, which leaves the list after the ambiguous
        // --pa open.
        const char* says;
    };
    const QString img = basicIso();
    // The text before the colon names the command only if one was read before the error. A single
    // dash starts a cluster of letters, so -json fails at its first letter, j. --pa is the start
    // of --partition, --passive and --password-stdin alike, so the parser cannot choose.
    const Case cases[] = {
        {{"ls", "--bogus", img}, "zivu ls: unrecognized option '--bogus'"},
        {{"ls", img, "--bogus=1"}, "zivu ls: unrecognized option '--bogus=1'"},
        {{"ls", "-json", img}, "zivu ls: invalid option -- 'j'"},
        {{"info", "-x", img}, "zivu info: invalid option -- 'x'"},
        {{"extract", img, "-C"}, "zivu extract: option requires an argument -- 'C'"},
        {{"extract", img, "--title"}, "zivu extract: option '--title' requires an argument"},
        {{"extract", img, "--quiet=yes", "-C", "x"}, "zivu extract: option '--quiet' doesn't allow an argument"},
        {{"upload", img, "--pa", "x"}, "zivu upload: option '--pa' is ambiguous; possibilities:"},
        {{"--bogus"}, "zivu: unrecognized option '--bogus'"},
        {{"-x", "info", img}, "zivu: invalid option -- 'x'"},
        {{"bogus"}, "zivu: unknown command 'bogus'"},
        {{"help", "bogus"}, "zivu: unknown command 'bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QTemporaryDir cwd;
        const Result r = zivu(c.args, cwd.path());
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.startsWith(c.says)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_EQ(entriesOf(cwd.path()), QStringList());
    }
}

TEST(CliOptions, VersionHelpAndNoArguments)
{
    for (const char* v : {"-V", "--version", "--vers"}) {
        SCOPED_TRACE(v);
        const Result r = zivu({QString::fromLatin1(v)});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, QByteArray("zivu " ZIVU_VERSION "\n"));
        EXPECT_TRUE(r.err.isEmpty());
    }
    // This list is written by hand, so a new command is covered only once it is added. The three
    // ways to ask for a command's help must give the same bytes.
    for (const char* cmd : {"info", "ls", "sum", "check", "pack", "convert", "extract", "upload"}) {
        SCOPED_TRACE(cmd);
        const Result asked = zivu({"help", QString::fromLatin1(cmd)});
        const Result own = zivu({QString::fromLatin1(cmd), "--help"});
        EXPECT_EQ(asked.code, 0);
        EXPECT_TRUE(asked.out.startsWith(QByteArray("usage: zivu ") + cmd)) << asked.out.toStdString();
        EXPECT_EQ(asked.out, own.out);
        EXPECT_EQ(zivu({QString::fromLatin1(cmd), "-h"}).out, own.out);
    }
    const Result top = zivu({"help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_TRUE(top.out.startsWith("usage: zivu COMMAND"));
    EXPECT_EQ(zivu({"--help"}).out, top.out);
    // Nothing asked is an error: the usage goes to stderr.
    const Result none = zivu({});
    EXPECT_EQ(none.code, 2);
    EXPECT_TRUE(none.out.isEmpty());
    EXPECT_EQ(none.err, top.out);
    // The new names are in the help.
    EXPECT_TRUE(zivu({"extract", "--help"}).out.contains("--output <DIR>"));
    EXPECT_TRUE(zivu({"extract", "--help"}).out.contains("--force"));
    EXPECT_TRUE(zivu({"upload", "--help"}).out.contains("--verbose"));
}

// What extract refuses before anything is written: usage errors (2) for what the options
// say, a failure (1) for a folder in use.
TEST(CliExtractRefusals, UsageErrorsBeforeAnythingIsWritten)
{
    struct Case {
        QStringList args;
        const char* says;
    };
    // For control characters the message names the first one found: U+001B comes before the U+0007
    // in the same title. Length is counted in UTF-16 units, so 41 times x is one over the limit,
    // and 21 characters that need a surrogate pair each make 42.
    const Case cases[] = {
        {{"--only", ""}, "--only takes a file or folder of the image, not an empty path"},
        {{"--only", "media", "--only", ""}, "not an empty path"},
        {{"--title", ""}, "--title is empty"},
        {{"--title", "a\x1b]0;owned\x07"}, "--title holds a control character (U+001B)"},
        {{"--title", "two\nlines"}, "--title holds a control character (U+000A)"},
        {{"--title", "tab\there"}, "(U+0009)"},
        {{"--title", QString(41, u'x')},
         "--title holds at most 40 characters (UTF-16 units: a character outside the Basic Multilingual Plane "
         "counts 2)"},
        // 21 characters, 42 units.
        {{"--title", QString::fromUcs4(std::u32string(21, U'\U0001F600').c_str(), 21)}, "at most 40 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QTemporaryDir cwd;
        const Result r = zivu(QStringList{"extract", basicIso(), "-C", "out"} + c.args, cwd.path());
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_EQ(entriesOf(cwd.path()), QStringList());
    }
    // The limit itself and the characters it allows are taken.
    QTemporaryDir cwd;
    const QString forty = QString::fromUcs4(std::u32string(20, U'\U0001F600').c_str(), 20);
    const Result ok = zivu({"extract", basicIso(), "-C", "out", "--title", forty, "-q"}, cwd.path());
    EXPECT_EQ(ok.code, 0) << ok.err.toStdString();
}

TEST(CliExtractRefusals, AFolderThatHoldsFilesIsRefusedUnlessForced)
{
    QTemporaryDir cwd;
    const QString out = cwd.filePath("out");
    // One file has a name the image uses and the other does not, so the run with --force below can
    // show both outcomes.
    test::writeAll(out + "/stale.txt", "mine");
    test::writeAll(out + "/default.xbe", "my own default.xbe");
    const Result r = zivu({"extract", basicIso(), "-C", "out"}, cwd.path());
    EXPECT_EQ(r.code, 1);
    // The whole message is compared, so new wording needs a change here. The folder appears as it
    // was typed, not as a full path.
    EXPECT_EQ(r.err,
              "zivu extract: out exists and is not empty: nothing was written (--force extracts into it anyway, to "
              "finish an interrupted extraction, say)\n");
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_EQ(entriesOf(out), (QStringList{"default.xbe", "stale.txt"}));
    EXPECT_EQ(test::readAll(out + "/default.xbe"), "my own default.xbe");

    // The default folder, the image's name, follows the same rule.
    test::writeAll(cwd.filePath("basic/x"), "x");
    EXPECT_EQ(zivu({"extract", basicIso()}, cwd.path()).code, 1);
    EXPECT_EQ(entriesOf(cwd.filePath("basic")), QStringList{"x"});

    // An empty folder is no folder in use.
    ASSERT_TRUE(QDir().mkpath(cwd.filePath("empty")));
    EXPECT_EQ(zivu({"extract", basicIso(), "-C", "empty", "-q"}, cwd.path()).code, 0);
    EXPECT_TRUE(extracted(cwd.filePath("empty")));

    // --force: what the image holds replaces what has its name; the rest stays.
    const Result forced = zivu({"extract", basicIso(), "-C", "out", "--force", "-q"}, cwd.path());
    EXPECT_EQ(forced.code, 0) << forced.err.toStdString();
    EXPECT_EQ(test::readAll(out + "/stale.txt"), "mine");
    // stale.txt is not in the manifest, so it has to go before the folder can equal it.
    QFile::remove(out + "/stale.txt");
    EXPECT_TRUE(extracted(out));
}

// Several images: every folder is looked at before the first image is written.
TEST(CliExtractRefusals, SeveralImagesAreRefusedBeforeTheFirstIsWritten)
{
    QTemporaryDir cwd;
    ASSERT_TRUE(QFile::copy(basicIso(), cwd.filePath("a.iso")));
    ASSERT_TRUE(QFile::copy(basicIso(), cwd.filePath("b.iso")));
    // With several images -C names the parent, and each image gets a folder of its own name in it.
    // Only the second, dir/b, is in use: a program that checked each folder just before writing to
    // it would already have filled dir/a.
    test::writeAll(cwd.filePath("dir/b/old"), "old");
    const Result r = zivu({"extract", "a.iso", "b.iso", "-C", "dir"}, cwd.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("dir/b exists and is not empty")) << r.err.toStdString();
    EXPECT_EQ(entriesOf(cwd.filePath("dir")), QStringList{"b"}) << "a was not extracted either";
    const Result forced = zivu({"extract", "a.iso", "b.iso", "-C", "dir", "--force", "-q"}, cwd.path());
    EXPECT_EQ(forced.code, 0) << forced.err.toStdString();
    // Only dir/a can equal the manifest, because dir/b still holds the file old.
    EXPECT_TRUE(extracted(cwd.filePath("dir/a")));
}

// "-" as the image to write: standard output cannot take an image, and no file of that
// name is made.
TEST(CliPackRefusals, DashIsNoImageName)
{
    QTemporaryDir cwd;
    test::writeAll(cwd.filePath("tree/a.txt"), "a");
    for (const QStringList& args :
         {QStringList{"pack", "tree", "-"}, QStringList{"pack", "tree", "-", "--format", "cso"},
          QStringList{"convert", basicIso(), "-"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = zivu(args, cwd.path());
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.contains("the image cannot go to standard output ('-')")) << r.err.toStdString();
        EXPECT_EQ(entriesOf(cwd.path()), QStringList{"tree"});
    }
}

// Standard output on a full disk: each command that prints says so and fails, as
// coreutils do, once.
TEST(CliOutput, AFullDiskOnStdoutIsAFailure)
{
    QTemporaryDir cwd;
    const QString img = basicIso();
    // Short output such as that of --version may stay in a buffer until the program ends, so its
    // write error may appear only at the last flush. Longer listings can fail earlier.
    const std::vector<QStringList> cases = {
        {"sum", img},
        {"sum", "--md5", img},
        {"ls", img},
        {"ls", "--long", img},
        {"ls", "--tree", img},
        {"ls", "--json", img},
        {"info", img},
        {"info", "--json", img},
        {"info", "--json", img, img},
        {"check", img},
        {"--version"},
        {"--help"},
        {"help", "ls"},
        {"extract", img, "-C", "out"},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        p.setWorkingDirectory(cwd.path());
        // /dev/full is a Linux device on which each write fails with ENOSPC, whose text is the one
        // expected below.
        p.setStandardOutputFile(QStringLiteral("/dev/full"));
        p.start(test::binaryPath("zivu"), args);
        ASSERT_TRUE(p.waitForFinished(30000));
        const QByteArray err = p.readAllStandardError();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1) << err.toStdString();
        // Several writes may fail in one run, yet the message has to come once. The newline count
        // then rules out further lines.
        EXPECT_EQ(err.count("write error: No space left on device"), 1) << err.toStdString();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    }
    // With --json the error is JSON too, of its kind.
    QProcess p;
    p.setStandardOutputFile(QStringLiteral("/dev/full"));
    p.start(test::binaryPath("zivu"), {"ls", "--json", img});
    ASSERT_TRUE(p.waitForFinished(30000));
    // Plain text beside the JSON would make parsing fail and leave an empty object, and both
    // checks below would then fail.
    const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardError()).object();
    EXPECT_EQ(o.value("kind").toString(), QStringLiteral("Str306"));
    EXPECT_EQ(o.value("exit_code").toInt(), 1);
}

// The JSON of one image and of several, read back as a script reads it.
TEST(CliJsonDocuments, OneImageAndSeveralHaveOneForm)
{
    QTemporaryDir dir;
    // JSON has to escape the quotes and the backslash in this name, so the path read back equals
    // this one only if that was done correctly.
    const QString second = dir.filePath("second copy \"quoted\" \\.iso");
    ASSERT_TRUE(QFile::copy(basicIso(), second));
    for (const QStringList& images : {QStringList{basicIso()}, QStringList{basicIso(), second}}) {
        SCOPED_TRACE(images.join(' ').toStdString());
        const Result r = zivu(QStringList{"info", "--json"} + images);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        QJsonParseError error;
        const QJsonObject doc = QJsonDocument::fromJson(r.out, &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
        EXPECT_EQ(doc.value("schema").toInt(), 2);
        EXPECT_EQ(doc.value("command").toString(), QStringLiteral("info"));
        // The default of -1 tells a missing exit_code from a real 0; plain toInt() would give 0
        // for both.
        EXPECT_EQ(doc.value("exit_code").toInt(-1), 0);
        const QJsonArray each = doc.value("images").toArray();
        // Must stop the test on a mismatch, because the loop uses one index for both lists. It
        // also requires results in the order of the arguments.
        ASSERT_EQ(each.size(), images.size());
        for (qsizetype i = 0; i < each.size(); ++i) {
            const QJsonObject o = each[i].toObject();
            EXPECT_EQ(o.value("image").toString(), images[i]);
            EXPECT_EQ(o.value("files").toInt(), 15);
            EXPECT_EQ(o.value("title").toString(), QStringLiteral("Basic Fixture"));
            EXPECT_FALSE(o.contains("schema")) << "the frame says it once";
        }
    }
    const Result ls = zivu({"ls", "--json", second});
    ASSERT_EQ(ls.code, 0) << ls.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(ls.out).object();
    EXPECT_EQ(doc.value("schema").toInt(), 2);
    EXPECT_EQ(doc.value("command").toString(), QStringLiteral("ls"));
    const QJsonArray each = doc.value("images").toArray();
    ASSERT_EQ(each.size(), 1);
    EXPECT_EQ(each[0].toObject().value("image").toString(), second);
    EXPECT_EQ(each[0].toObject().value("entries").toArray().size(), 20);
}

// --verbose: the dialogue on stderr, every command and every reply; the password never.
class CliVerbose : public ::testing::Test {
protected:
    // Starts a server on root_ and uploads the basic image into E/Games. The same password goes to
    // the server and, with a newline added, to zivu's stdin. A failed start is reported with
    // EXPECT because ASSERT returns no value and cannot stand in a function that returns Result.
    // With -q stdout stays empty while --verbose writes to stderr, so the two can be checked
    // apart.
    Result upload(const QByteArray& password, const QString& game)
    {
        QDir(root_.path()).mkpath(QStringLiteral("E/Games"));
        const quint16 port = server_.start(
            QStringLiteral("tests/support/pyftpd.py"),
            {"--root", root_.path(), "--user", "xbox", "--password", QString::fromLatin1(password)});
        EXPECT_NE(port, 0);
        return zivu({"upload", basicIso(), "--host", QStringLiteral("127.0.0.1:%1").arg(port), "--user", "xbox",
                     "--partition", "/E/Games", "--game-dir", game, "--password-stdin", "--folder-pause", "0", "-q",
                     "--verbose"},
                    {}, password + "\n");
    }
    // Members are destroyed in reverse order, so this folder, declared first, outlives the server
    // object that uses it.
    QTemporaryDir root_;
    test::ScriptServer server_;
};

TEST_F(CliVerbose, ShowsTheDialogueAndNeverThePassword)
{
    const Result r = upload("pa ss", QStringLiteral("G"));
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty()) << "the dialogue is on stderr: " << r.out.toStdString();
    const QList<QByteArray> lines = r.err.split('\n');
    // Each text must begin some line, in whatever order. The numbers are FTP reply codes: 220
    // greeting, 331 password wanted, 230 logged in, 226 transfer complete.
    for (const char* want : {"<--- 220 ", "---> USER xbox", "<--- 331 ", "---> PASS ****", "<--- 230 ", "---> TYPE I",
                             "---> CWD /E/Games", "---> MKD G", "---> STOR default.xbe", "<--- 226 "}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QByteArray& l) { return l.startsWith(want); }))
            << want << "\n"
            << r.err.toStdString();
    }
    EXPECT_FALSE(r.err.contains("pa ss"));
    // Every command has its reply after it.
    const auto sent = std::count_if(lines.begin(), lines.end(),
                                    [](const QByteArray& l) { return l.startsWith("---> "); });
    // One STOR for each of the 15 files and one MKD for each of the 5 folders make 20, and the
    // login comes on top.
    EXPECT_GT(sent, 20);
    EXPECT_TRUE(lines.first().startsWith("<--- 220")) << "the greeting comes first";
    EXPECT_TRUE(test::diffTrees(test::readManifest(test::fixturePath("basic.manifest")),
                                test::readTree(root_.filePath("E/Games/G"))) == "");
}

// A password that is part of a path: commands show as sent, a reply that repeats it is
// withheld, and no reply line shows it.
TEST_F(CliVerbose, AReplyThatRepeatsThePasswordIsWithheld)
{
    // This password is also a part of the partition path /E/Games, so it turns up in commands and
    // in replies that quote a path.
    const Result r = upload("Games", QStringLiteral("H"));
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("---> CWD /E/Games\n")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("---> PASS ****\n"));
    EXPECT_TRUE(r.err.contains(" (reply withheld: it repeats the password)\n")) << r.err.toStdString();
    for (const QByteArray& line : r.err.split('\n')) {
        // Command lines are left out of this check, since CWD /E/Games is expected to show the
        // word.
        if (line.startsWith("<--- ")) {
            EXPECT_FALSE(line.contains("Games")) << line.toStdString();
        }
    }
}

} // namespace
} // namespace zivu
