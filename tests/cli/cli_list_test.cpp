// SPDX-License-Identifier: MIT
// zivu ls (PATH, --tree, --json), zivu sum and the JSON of info and of errors, run as the
// user runs them.

#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <vector>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using test::ImageBuilder;

using Result = test::ProcessResult;

// Both zivu() and the direct calls of the checksum tools start their process here, so the fixed
// last argument applies to them all. The direct calls pass workDir when a list holds relative
// names that must be found from there.
Result run(const QString& program, const QStringList& args, const QString& workDir = {},
           const std::map<QString, QString>& env = {})
{
    return test::runProgram(program, args, workDir, env, 60000);
}

// Leaves workDir empty, so the tests hand over full paths for images and output folders. Through
// env a case can set a variable or, with a null string, remove it for this one process.
Result zivu(const QStringList& args, const std::map<QString, QString>& env = {})
{
    return run(test::binaryPath(QStringLiteral("zivu")), args, {}, env);
}

QString basicIso()
{
    return test::fixturePath(QStringLiteral("basic.iso"));
}

// The checks are EXPECT, so a text that does not parse is recorded as a failure and the caller
// goes on with an empty object. Its lookups then give their defaults.
QJsonObject parseObject(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    EXPECT_TRUE(doc.isObject()) << text.toStdString();
    return doc.object();
}

// The one image of a JSON document of schema 2: its frame checked, its object returned.
QJsonObject onlyImage(const QByteArray& text, const char* command)
{
    const QJsonObject doc = parseObject(text);
    EXPECT_EQ(doc.value("schema").toInt(), 2);
    EXPECT_EQ(doc.value("command").toString(), QString::fromLatin1(command));
    // The default of -1 matters: toInt() gives 0 for a missing key, which would pass as success.
    // The schema needs no such default, since 0 already differs from 2.
    EXPECT_EQ(doc.value("exit_code").toInt(-1), 0);
    const QJsonArray images = doc.value("images").toArray();
    EXPECT_EQ(images.size(), 1) << text.toStdString();
    // Indexing an empty QJsonArray is not allowed, and the size check above does not stop the
    // function. The empty object lets the caller's own checks fail instead of the process.
    return images.isEmpty() ? QJsonObject() : images[0].toObject();
}

// For the tests that build their own images with write() or place converted ones under dir_.
// GoogleTest does not let TEST and TEST_F share a suite name, so these are kept apart from CliLs,
// CliSum and CliJson.
class CliListImages : public test::ImageFileTest {};

TEST(CliLs, FormsOfPath)
{
    // How much of a case is compared depends on it: exit code 2 checks only the start of stderr,
    // and the root case ignores the out and err given here. The other cases compare both streams
    // byte for byte.
    struct Case {
        const char* what;
        QStringList args; // after "ls IMAGE"
        int exitCode;
        QByteArray out;
        QByteArray err;
    };
    // The expected text holds the names as stored, not as typed: MEDIA lists media/Alpha.dat and
    // the rest. Order ignores case, so Epsilon.dat stands between delta.dat and Eta.dat. An empty
    // folder succeeds with no output, while a missing path exits with 1.
    const std::vector<Case> cases = {
        {"a folder in another case",
         {"MEDIA"},
         0,
         "media/Alpha.dat\nmedia/beta.dat\nmedia/delta.dat\nmedia/Epsilon.dat\nmedia/Eta.dat\n"
         "media/Gamma.dat\nmedia/theta.dat\nmedia/zeta.dat\n",
         ""},
        {"slashes around a nested folder",
         {"/Bonus/DEEPER/"},
         0,
         "bonus/deeper/still/\nbonus/deeper/still/file.txt\n",
         ""},
        {"a file", {"ODD.bin"}, 0, "odd.bin\n", ""},
        {"a file, long", {"--long", "one_sector.BIN"}, 0, "      2048 0x20  one_sector.bin\n", ""},
        {"an empty folder", {"emptydir"}, 0, "", ""},
        {"the root", {"/"}, 0, "", ""}, // checked by count below
        {"a missing path", {"media/nothing"}, 1, "", "zivu ls: media/nothing: no such file or folder in the image\n"},
        {"a file taken for a folder",
         {"odd.bin/x"},
         1,
         "",
         "zivu ls: odd.bin/x: no such file or folder in the image\n"},
        {"two paths", {"media", "bonus"}, 2, "", ""},
        {"an unknown option", {"--nope"}, 2, "", ""},
        {"long and tree", {"--long", "--tree"}, 2, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = zivu(QStringList{QStringLiteral("ls"), basicIso()} + c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        // For wrong usage the wording is left open. What must hold is that nothing reaches stdout
        // and that the message names the command.
        if (c.exitCode == 2) {
            EXPECT_TRUE(r.out.isEmpty());
            EXPECT_TRUE(r.err.startsWith("zivu ls: ")) << r.err.toStdString();
            continue;
        }
        // The QByteArray is needed to compare text; two const char pointers would be compared by
        // address.
        if (QByteArray(c.what) == "the root") {
            EXPECT_EQ(r.out, zivu({QStringLiteral("ls"), basicIso()}).out);
            // The 20 lines are the 5 folders and 15 files that the tree test counts in the same
            // image. Without this count, two equally empty listings would pass the comparison
            // above.
            EXPECT_EQ(r.out.count('\n'), 20);
            continue;
        }
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A folder of two names equal without case: the exact one is the one listed.
TEST_F(CliListImages, LsPrefersTheExactCaseOfATwin)
{
    // The two folders have tables in sectors 40 and 41 with differently named files, so the output
    // shows which one was opened and not just how its name was printed.
    ImageBuilder b(100 * 2048);
    b.descriptor(33, 2048)
        .table(33, chainTable({dir("Data", 40), dir("data", 41)}))
        .table(40, chainTable({file("upper", 1)}))
        .table(41, chainTable({file("lower", 1)}));
    const QString path = write(b, "twins.iso");
    EXPECT_EQ(zivu({QStringLiteral("ls"), path, QStringLiteral("data")}).out, "data/lower\n");
    EXPECT_EQ(zivu({QStringLiteral("ls"), path, QStringLiteral("Data")}).out, "Data/upper\n");
    // DATA equals neither name exactly, so the match without case decides, and the expected answer
    // is Data, the first of the two in the table.
    EXPECT_EQ(zivu({QStringLiteral("ls"), path, QStringLiteral("DATA")}).out, "Data/upper\n");
}

TEST(CliLs, TreeOfTheBasicFixture)
{
    // An entry with siblings after it gets the tee and the last one gets the corner. Below a last
    // entry the column is blank instead of a bar, as under still/. The root line is not counted in
    // the total: bonus, deeper, still, EmptyDir and media make the 5 folders.
    const QByteArray utf8 =
        "/\n"
        "\u251c\u2500\u2500 bonus/\n"
        "\u2502   \u251c\u2500\u2500 deeper/\n"
        "\u2502   \u2502   \u2514\u2500\u2500 still/\n"
        "\u2502   \u2502       \u2514\u2500\u2500 file.txt\n"
        "\u2502   \u2514\u2500\u2500 Default.xbe\n"
        "\u251c\u2500\u2500 default.xbe\n"
        "\u251c\u2500\u2500 empty.bin\n"
        "\u251c\u2500\u2500 EmptyDir/\n"
        "\u251c\u2500\u2500 LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL.txt\n"
        "\u251c\u2500\u2500 media/\n"
        "\u2502   \u251c\u2500\u2500 Alpha.dat\n"
        "\u2502   \u251c\u2500\u2500 beta.dat\n"
        "\u2502   \u251c\u2500\u2500 delta.dat\n"
        "\u2502   \u251c\u2500\u2500 Epsilon.dat\n"
        "\u2502   \u251c\u2500\u2500 Eta.dat\n"
        "\u2502   \u251c\u2500\u2500 Gamma.dat\n"
        "\u2502   \u251c\u2500\u2500 theta.dat\n"
        "\u2502   \u2514\u2500\u2500 zeta.dat\n"
        "\u251c\u2500\u2500 odd.bin\n"
        "\u2514\u2500\u2500 one_sector.bin\n"
        "\n"
        "5 folders, 15 files\n";
    // The same tree with each four-character column drawn in ASCII. Names, order and totals must
    // not change with the locale, so a change to the fixture has to be made in both texts.
    const QByteArray ascii =
        "/\n"
        "|-- bonus/\n"
        "|   |-- deeper/\n"
        "|   |   `-- still/\n"
        "|   |       `-- file.txt\n"
        "|   `-- Default.xbe\n"
        "|-- default.xbe\n"
        "|-- empty.bin\n"
        "|-- EmptyDir/\n"
        "|-- LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL.txt\n"
        "|-- media/\n"
        "|   |-- Alpha.dat\n"
        "|   |-- beta.dat\n"
        "|   |-- delta.dat\n"
        "|   |-- Epsilon.dat\n"
        "|   |-- Eta.dat\n"
        "|   |-- Gamma.dat\n"
        "|   |-- theta.dat\n"
        "|   `-- zeta.dat\n"
        "|-- odd.bin\n"
        "`-- one_sector.bin\n"
        "\n"
        "5 folders, 15 files\n";
    struct Case {
        const char* what;
        std::map<QString, QString> env;
        QStringList path;
        QByteArray out;
    };
    const QString none; // null: the variable is removed
    // LC_ALL overrides LC_CTYPE, which overrides LANG, so the LANG case must remove the first two
    // or the environment of the test run could decide it. A subfolder heads its own tree and is
    // not counted: below bonus/ are deeper and still, hence 2 folders. A single file hangs
    // directly under the root line without its folder, and its total uses the singular.
    const std::vector<Case> cases = {
        {"UTF-8 by LC_ALL", {{"LC_ALL", "C.UTF-8"}}, {}, utf8},
        {"UTF-8 by LANG", {{"LC_ALL", none}, {"LC_CTYPE", none}, {"LANG", "en_US.utf8"}}, {}, utf8},
        {"LC_ALL before LANG", {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, {}, ascii},
        {"no locale", {{"LC_ALL", none}, {"LC_CTYPE", none}, {"LANG", none}}, {}, ascii},
        {"a subfolder",
         {{"LC_ALL", "C"}},
         {"BONUS"},
         "bonus/\n|-- deeper/\n|   `-- still/\n|       `-- file.txt\n`-- Default.xbe\n\n2 folders, 2 files\n"},
        {"a file", {{"LC_ALL", "C"}}, {"media/eta.dat"}, "/\n`-- Eta.dat\n\n0 folders, 1 file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = zivu(QStringList{QStringLiteral("ls"), QStringLiteral("--tree"), basicIso()} + c.path, c.env);
        // ASSERT leaves the whole test, so the cases after a failed run are not tried.
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, c.out) << r.out.toStdString();
    }
}

// Every entry of the manifest once, with its size, its attributes and a sector that really
// holds its bytes.
TEST(CliLs, JsonEntriesMatchTheFixture)
{
    const test::Tree manifest = test::readManifest(test::fixturePath(QStringLiteral("basic.manifest")));
    const QByteArray imageBytes = test::readAll(basicIso());
    const Result r = zivu({QStringLiteral("ls"), QStringLiteral("--json"), basicIso()});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty());
    const QJsonObject o = onlyImage(r.out, "ls");
    EXPECT_EQ(o.value("image").toString(), basicIso());
    EXPECT_EQ(o.value("path").toString(), QString());
    const QJsonArray entries = o.value("entries").toArray();
    // Equal counts, together with no path seen twice and each path found in the manifest, prove
    // that the two match one to one. Without the count, a missing entry would go unnoticed.
    EXPECT_EQ(static_cast<std::size_t>(entries.size()), manifest.size());
    std::set<QByteArray> seen;
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        const QByteArray path = e.value("path").toString().toUtf8();
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(seen.insert(path).second) << "listed twice";
        const auto it = manifest.find(path);
        ASSERT_NE(it, manifest.end());
        EXPECT_EQ(e.value("folder").toBool(), it->second.isDir);
        EXPECT_EQ(e.value("attributes").toInt(), it->second.isDir ? 0x10 : 0x20);
        // Read with -1 as default, since a missing sector would otherwise become 0 and pass the
        // range check below.
        const qint64 sector = e.value("sector").toInteger(-1);
        ASSERT_GE(sector, 0);
        if (it->second.isDir) {
            // A folder's size is that of its table, which comes in whole sectors. It has no file
            // contents to hash, so the rest of the loop is for files only.
            EXPECT_EQ(e.value("size").toInteger() % 2048, 0);
            continue;
        }
        const qint64 size = e.value("size").toInteger(-1);
        EXPECT_EQ(size, static_cast<qint64>(it->second.size));
        // mid() silently returns fewer bytes when the range runs past the end, so the range is
        // checked first. This keeps a wrong sector or size apart from a wrong hash.
        ASSERT_LE(sector * 2048 + size, imageBytes.size());
        const QByteArray data = imageBytes.mid(sector * 2048, size);
        EXPECT_EQ(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(), it->second.sha256);
    }

    // PATH narrows the entries; a file is the one entry.
    const QJsonObject media = onlyImage(
        zivu({QStringLiteral("ls"), QStringLiteral("--json"), basicIso(), QStringLiteral("Media")}).out, "ls");
    // The request was Media, but the document reports the stored spelling, as the plain listing
    // does.
    EXPECT_EQ(media.value("path").toString(), QStringLiteral("media"));
    EXPECT_EQ(media.value("entries").toArray().size(), 8);
    const QJsonObject one = onlyImage(
        zivu({QStringLiteral("ls"), QStringLiteral("--json"), basicIso(), QStringLiteral("odd.bin")}).out, "ls");
    ASSERT_EQ(one.value("entries").toArray().size(), 1);
    EXPECT_EQ(one.value("entries").toArray()[0].toObject().value("size").toInteger(), 5000);
    const QJsonObject empty = onlyImage(
        zivu({QStringLiteral("ls"), QStringLiteral("--json"), basicIso(), QStringLiteral("EmptyDir")}).out, "ls");
    // toArray() turns a missing key into an empty array, so the size alone could not tell an empty
    // list from none. The key must be there even for an empty folder.
    EXPECT_TRUE(empty.value("entries").isArray());
    EXPECT_EQ(empty.value("entries").toArray().size(), 0);
}

TEST_F(CliListImages, LsJsonKeepsNamesAsStored)
{
    // The three names hold a backslash, a line break and an e with acute accent given as its two
    // UTF-8 bytes. After JSON decoding they must come back unchanged, unlike in the lines of sum,
    // where the first two are escaped.
    ImageBuilder b(100 * 2048);
    b.descriptor(33, 2048).table(33,
                                 chainTable({file("back\\slash", 1), file("new\nline", 2), file("caf\xC3\xA9", 3)}));
    const Result r = zivu({QStringLiteral("ls"), QStringLiteral("--json"), write(b, "names.iso")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // A set, because only the names matter here and not the order in which they are listed.
    std::set<QString> names;
    for (const QJsonValue& v : onlyImage(r.out, "ls").value("entries").toArray())
        names.insert(v.toObject().value("path").toString());
    EXPECT_EQ(names, (std::set<QString>{QStringLiteral("back\\slash"), QStringLiteral("new\nline"),
                                        QStringLiteral("caf\u00e9")}));
}

// The lines of `zivu sum` pass the checker of their own algorithm on an extraction of the
// image, and carry the hashes the manifest knows.
TEST(CliSum, PassesCoreutilsOnAnExtraction)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    struct Algo {
        const char* flag; // empty: the default
        const char* checker;
        QCryptographicHash::Algorithm algorithm;
    };
    // The last row passes no flag and expects SHA-256, which pins the default of the command.
    const Algo algos[] = {{"--md5", "md5sum", QCryptographicHash::Md5},
                          {"--sha1", "sha1sum", QCryptographicHash::Sha1},
                          {"--sha256", "sha256sum", QCryptographicHash::Sha256},
                          {"", "sha256sum", QCryptographicHash::Sha256}};
    for (const char* fixture : {"basic", "deep"}) {
        const QString image = test::fixturePath(QString::fromLatin1(fixture) + ".iso");
        const test::Tree manifest = test::readManifest(test::fixturePath(QString::fromLatin1(fixture) + ".manifest"));
        const QString out = tmp.filePath(QString::fromLatin1(fixture));
        // Each fixture is extracted once into a folder of its own, and the four algorithms then
        // run against those same files.
        const Result x = zivu({QStringLiteral("extract"), image, QStringLiteral("-C"), out, QStringLiteral("--quiet")});
        ASSERT_EQ(x.exitCode, 0) << x.err.toStdString();
        // Folders have no line in the output of sum, so only the files of the manifest are
        // counted.
        std::size_t files = 0;
        for (const auto& [path, item] : manifest)
            files += item.isDir ? 0 : 1;
        for (const Algo& a : algos) {
            SCOPED_TRACE(std::string(fixture) + " " + a.flag);
            QStringList args{QStringLiteral("sum"), image};
            // An empty string added to the list would still reach the program as an argument, so
            // the default case must add nothing.
            if (*a.flag)
                args << QString::fromLatin1(a.flag);
            const Result s = zivu(args);
            ASSERT_EQ(s.exitCode, 0) << s.err.toStdString();
            EXPECT_EQ(static_cast<std::size_t>(s.out.count('\n')), files);
            // The list lies beside the extraction, not in it, and is overwritten for each
            // algorithm. It is passed as a full path because the checker runs in another folder.
            const QString sumFile = tmp.filePath(QStringLiteral("list.sum"));
            test::writeAll(sumFile, s.out);
            // The lines name files relative to the root of the image, so the checker must run in
            // the extraction folder. With --strict a badly formed line also makes it fail, where
            // it would otherwise only warn.
            const Result c = run(QStringLiteral("/usr/bin/") + a.checker,
                                 {QStringLiteral("--check"), QStringLiteral("--strict"), sumFile}, out);
            EXPECT_EQ(c.exitCode, 0) << c.out.toStdString() << c.err.toStdString();
            EXPECT_EQ(static_cast<std::size_t>(c.out.count(": OK\n")), files) << c.out.toStdString();
            // Each line's hash is the file's own, computed here from the extracted bytes.
            for (const QByteArray& line : s.out.split('\n')) {
                // The output ends in a line break, so split() yields one empty piece after the
                // last line.
                if (line.isEmpty())
                    continue;
                // The hash holds no spaces, so the first pair of spaces is the separator even if
                // the name has another. For MD5 the gap is at 32 and the name starts at 34.
                const qsizetype gap = line.indexOf("  ");
                ASSERT_GT(gap, 0) << line.toStdString();
                const QByteArray name = line.mid(gap + 2);
                ASSERT_NE(manifest.find(name), manifest.end()) << line.toStdString();
                const QByteArray data = test::readAll(out + '/' + QString::fromUtf8(name));
                EXPECT_EQ(line.left(gap), QCryptographicHash::hash(data, a.algorithm).toHex()) << line.toStdString();
            }
        }
    }
}

// Names md5sum escapes: the line starts with a backslash and the checker finds the file.
TEST_F(CliListImages, SumEscapesNamesAsCoreutilsDoes)
{
    struct Named {
        std::string name;
        QByteArray data;
        QByteArray shown; // as the line writes it
    };
    // Backslash, line feed and carriage return are escaped, while a space is not. The plain name
    // is there to show that its line gets no leading backslash.
    const std::vector<Named> files = {
        {"back\\slash", "one", "back\\\\slash"},
        {"new\nline", "two", "new\\nline"},
        {"cr\rhere", "three", "cr\\rhere"},
        {"plain name", "four", "plain name"},
    };
    ImageBuilder b(100 * 2048);
    std::vector<test::RawEntry> entries;
    std::uint32_t sector = 50;
    for (const Named& f : files) {
        // Each file gets one sector, from 50 on. That is enough as long as its data stays within
        // 2048 bytes; longer data would run into the next file.
        entries.push_back(file(f.name, static_cast<std::uint32_t>(f.data.size()), sector));
        b.put(std::uint64_t(sector) * 2048, f.data);
        ++sector;
    }
    b.descriptor(33, 2048).table(33, chainTable(entries));
    const Result r = zivu({QStringLiteral("sum"), QStringLiteral("--md5"), write(b, "names.iso")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QByteArray want;
    for (const Named& f : files) {
        // The mark depends on whether the shown name differs from the real one, so the table above
        // needs no extra flag. The expected lines keep the order of the entries given to
        // chainTable, not the alphabetical one: the name with the line feed comes before the one
        // with the carriage return.
        const bool escaped = f.shown != QByteArray::fromStdString(f.name);
        want += (escaped ? "\\" : "") + QCryptographicHash::hash(f.data, QCryptographicHash::Md5).toHex() + "  " +
                f.shown + '\n';
    }
    EXPECT_EQ(r.out, want);

    // The files as an extraction would hold them (extract itself refuses such names).
    QTemporaryDir where;
    ASSERT_TRUE(where.isValid());
    for (const Named& f : files)
        test::writeAll(where.filePath(QString::fromStdString(f.name)), f.data);
    test::writeAll(where.filePath(QStringLiteral("list.md5")), r.out);
    const Result c = run(QStringLiteral("/usr/bin/md5sum"),
                         {QStringLiteral("-c"), QStringLiteral("--strict"), QStringLiteral("list.md5")}, where.path());
    EXPECT_EQ(c.exitCode, 0) << c.out.toStdString() << c.err.toStdString();
    // Counting only the endings leaves open how md5sum itself prints the unusual names, yet still
    // proves that it found and matched each of the four files.
    EXPECT_EQ(c.out.count(": OK\n"), static_cast<qsizetype>(files.size())) << c.out.toStdString();
}

// CCI, CSO, a split set and a full-disc dump sum exactly as the plain image does.
TEST_F(CliListImages, SumIsTheSameForEveryKindOfImage)
{
    const Result plain = zivu({QStringLiteral("sum"), basicIso()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    // The later comparisons are all against this output, so its 15 lines are confirmed first.
    ASSERT_EQ(plain.out.count('\n'), 15);
    struct Kind {
        const char* dst;
        QStringList extra;
        const char* opened;
    };
    // dst is the name given to convert and opened is the file then read. They differ for CSO,
    // where b.cso becomes b.1.cso, and for a split set, where naming the first part must be enough
    // to sum the whole.
    const Kind kinds[] = {{"b.cci", {}, "b.cci"}, {"b.cso", {}, "b.1.cso"}, {"s.iso", {"--split", "200K"}, "s.1.iso"}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.dst);
        const Result c = zivu(QStringList{QStringLiteral("convert"), basicIso(), dir_.filePath(k.dst)} + k.extra);
        ASSERT_EQ(c.exitCode, 0) << c.err.toStdString();
        const Result s = zivu({QStringLiteral("sum"), dir_.filePath(k.opened)});
        EXPECT_EQ(s.exitCode, 0) << s.err.toStdString();
        EXPECT_EQ(s.out, plain.out);
    }

    // The same tree at offset 0 and as the game partition of a full-disc dump.
    const QByteArray data = "full disc data";
    const std::uint64_t start = 34078720;
    ImageBuilder flat(100 * 2048);
    ImageBuilder disc(start + 100 * 2048, start);
    // The list holds pointers so that both builders are filled in place; a list of the builders
    // themselves would fill copies. The sector numbers are the same for both, as they count from
    // the start of the partition.
    for (ImageBuilder* b : {&flat, &disc})
        b->descriptor(33, 2048)
            .table(33, chainTable({file("x.bin", static_cast<std::uint32_t>(data.size()), 60)}))
            .put(60 * 2048, data);
    const Result a = zivu({QStringLiteral("sum"), write(flat, "flat.iso")});
    const Result d = zivu({QStringLiteral("sum"), write(disc, "disc.iso")});
    // One result is compared with a hash computed here, so the two images cannot pass by being
    // wrong in the same way.
    EXPECT_EQ(a.out, QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() + "  x.bin\n");
    EXPECT_EQ(d.out, a.out);
}

TEST_F(CliListImages, SumOfAFileBeyondTheEndFails)
{
    ImageBuilder b(100 * 2048);
    // The file short starts in sector 99, the last of the 100. That leaves 2048 of its 10000 bytes
    // inside the image, while ok lies wholly inside, so the error must name short.
    b.descriptor(33, 2048).table(33, chainTable({file("ok", 3, 50), file("short", 10000, 99)})).put(50 * 2048, "abc");
    const QString image = write(b, "cut.iso");
    const Result r = zivu({QStringLiteral("sum"), image});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "zivu sum: The image " + image.toUtf8() + " ends inside short: it is truncated\n");
}

// info --json tells the kind and where the partition starts, and its size agrees with the
// File line of the text.
TEST_F(CliListImages, InfoJsonKindAndPartition)
{
    struct Case {
        const char* what;
        std::uint64_t start;
        const char* kind;
    };
    // kind tells the container and not the layout, so both full discs are plain as well. What sets
    // them apart is full_disc and the offset.
    const Case cases[] = {{"plain", 0, "plain"},
                          {"full disc", 34078720, "plain"},
                          {"full disc, video first", 405798912, "plain"},
                          {"cci", 0, "cci"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageBuilder b(c.start + 300 * 2048, c.start);
        b.descriptor(33, 2048).table(33, chainTable({file("x", 7, 40)}));
        QString path = write(b, QStringLiteral("i%1.iso").arg(c.start));
        if (QByteArray(c.kind) == "cci") {
            const QString cci = dir_.filePath(QStringLiteral("i.cci"));
            // Without --no-trim the converted image could end before the 300 sectors that the size
            // checks below expect.
            ASSERT_EQ(zivu({QStringLiteral("convert"), path, cci, QStringLiteral("--no-trim")}).exitCode, 0);
            path = cci;
        }
        const Result r = zivu({QStringLiteral("info"), QStringLiteral("--json"), path});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QJsonObject o = onlyImage(r.out, "info");
        EXPECT_EQ(o.value("kind").toString(), QString::fromLatin1(c.kind));
        // Compared as a JSON value, because toBool() would turn a missing key into false and pass
        // for an image that is no full disc.
        EXPECT_EQ(o.value("full_disc"), QJsonValue(c.start != 0));
        EXPECT_EQ(o.value("partition_offset").toInteger(-1), static_cast<qint64>(c.start));
        const qint64 imageSize = o.value("image_size").toInteger(-1);
        EXPECT_EQ(imageSize, static_cast<qint64>(c.start + 300 * 2048));
        // size covers the partition alone and image_size the whole image. For the start 34078720
        // these are 614400 and 34693120 bytes, and the text line then shows 614400 / 1024 = 600
        // Kb.
        EXPECT_EQ(o.value("size").toInteger(-1), imageSize - static_cast<qint64>(c.start));
        EXPECT_EQ(o.value("files").toInteger(), 1);

        const Result text = zivu({QStringLiteral("info"), path});
        const QByteArray fileLine = "File              : " + QFileInfo(path).fileName().toUtf8() + ", " +
                                    QByteArray::number(o.value("size").toInteger() / 1024) + " Kb\n";
        EXPECT_TRUE(text.out.contains(fileLine)) << text.out.toStdString();
        // Comparing the two truth values checks both directions: the line must appear for a full
        // disc and must be absent when the partition starts at 0.
        EXPECT_EQ(text.out.contains("Game partition at : " + QByteArray::number(c.start) + '\n'), c.start != 0)
            << text.out.toStdString();
    }
}

// With --json an error is one JSON object on stderr; without, the usual line.
TEST(CliJson, ErrorsGoToStderrAsJson)
{
    const QString missing = QStringLiteral("/nonexistent/none.iso");
    struct Case {
        QStringList args;
        int exitCode;
        const char* command;
        const char* errorStart;
        const char* kind; // the message key, else usage or failed
        QString image;    // the image it concerns, if any
    };
    // A usage error names no image even if one was on the command line, as with --tree beside
    // --json. In errors of exit code 1 the image is named, also when it exists and only the path
    // inside it is missing.
    const std::vector<Case> cases = {
        {{"info", "--json", missing}, 1, "info", "Unable to open the image /nonexistent/none.iso", "Str57", missing},
        {{"ls", "--json", missing}, 1, "ls", "Unable to open the image /nonexistent/none.iso", "Str57", missing},
        {{"ls", "--json", basicIso(), "nothing"},
         1,
         "ls",
         "nothing: no such file or folder in the image",
         "Str200",
         basicIso()},
        {{"ls", "--json", "--tree", basicIso()}, 2, "ls", "--long, --tree and --json go one at a time", "usage", {}},
        {{"info", "--json"}, 2, "info", "expected: zivu info", "usage", {}},
        {{"ls", "--json", "--bogus", basicIso()}, 2, "ls", "unrecognized option '--bogus'", "Str300", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = zivu(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        // One line break means the object is printed compactly on a single line and nothing else
        // is written to stderr.
        ASSERT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        const QJsonObject o = parseObject(r.err);
        EXPECT_EQ(o.value("schema").toInt(), 2);
        EXPECT_EQ(o.value("command").toString(), QString::fromLatin1(c.command));
        EXPECT_TRUE(o.value("error").toString().startsWith(QString::fromLatin1(c.errorStart))) << r.err.toStdString();
        EXPECT_EQ(o.value("kind").toString(), QString::fromLatin1(c.kind));
        EXPECT_EQ(o.value("exit_code").toInt(-1), c.exitCode);
        // A missing key reads as an empty string, which equals the empty image of the usage cases.
        EXPECT_EQ(o.value("image").toString(), c.image);

        QStringList plainArgs = c.args;
        plainArgs.removeAll(QStringLiteral("--json"));
        // The failing command is run again without --json, and its plain line must carry exactly
        // the error text of the object. This ties the two forms together without a second copy of
        // the full message.
        if (c.exitCode == 1) {
            const Result p = zivu(plainArgs);
            EXPECT_EQ(p.exitCode, 1);
            EXPECT_EQ(p.err, "zivu " + QByteArray(c.command) + ": " + o.value("error").toString().toUtf8() + '\n');
        }
    }
    // A command without JSON keeps the plain line for an unknown --json.
    const Result check = zivu({QStringLiteral("check"), basicIso(), QStringLiteral("--json")});
    EXPECT_EQ(check.exitCode, 2);
    EXPECT_TRUE(check.err.startsWith("zivu check: ")) << check.err.toStdString();
}

// A tree that fails halfway leaves no half document on stdout.
TEST_F(CliListImages, LsJsonOfADamagedTreePrintsNoHalfDocument)
{
    // The root table in sector 33 holds loop, whose table in sector 40 holds back, which points to
    // sector 33 again. The walk can only notice this below the root, after valid entries, so the
    // test shows that none of them were printed before the failure.
    ImageBuilder b(100 * 2048);
    b.descriptor(33, 2048)
        .table(33, chainTable({file("ok"), dir("loop", 40)}))
        .table(40, chainTable({dir("back", 33)}));
    const Result r = zivu({QStringLiteral("ls"), QStringLiteral("--json"), write(b, "damaged.iso")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    const QJsonObject o = parseObject(r.err);
    EXPECT_EQ(o.value("schema").toInt(), 2);
    EXPECT_TRUE(o.value("error").toString().startsWith(QStringLiteral("Damaged image at loop/back")))
        << r.err.toStdString();
}

TEST(CliHelp, ListsEveryOption)
{
    struct Case {
        const char* command;
        std::vector<const char*> words;
    };
    const std::vector<Case> cases = {
        {"ls", {"usage: zivu ls IMAGE [PATH]", "--long", "--tree", "--json", "PATH"}},
        {"sum", {"usage: zivu sum IMAGE", "--md5", "--sha1", "--sha256"}},
        {"info", {"usage: zivu info IMAGE", "--json"}},
    };
    // The general help is fetched once, and each command must also have its own line there,
    // indented by two spaces and followed by IMAGE.
    const Result top = zivu({QStringLiteral("--help")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = zivu({QString::fromLatin1(c.command), QStringLiteral("--help")});
        EXPECT_EQ(r.exitCode, 0);
        for (const char* w : c.words)
            EXPECT_TRUE(r.out.contains(w)) << w << "\n" << r.out.toStdString();
        EXPECT_TRUE(top.out.contains(QByteArray("  ") + c.command + " IMAGE")) << c.command;
    }
    // Two algorithms at once count as wrong usage, even though each flag is valid alone.
    EXPECT_EQ(zivu({QStringLiteral("sum"), basicIso(), QStringLiteral("--md5"), QStringLiteral("--sha1")}).exitCode, 2);
}

} // namespace
} // namespace zivu
