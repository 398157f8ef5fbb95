// SPDX-License-Identifier: MIT
#include "image/directory_walk.h"
#include "image/image_scan.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using test::ImageBuilder;
using test::makeXbe;
using test::RawEntry;
using test::RawTable;

// Tests that build a tree put the root table in sector 33, which starts at byte 67584. That is the
// first byte after the descriptor's own sector, the 2048 bytes from 65536 on. Folder tables and
// data placed by number go from sector 40 upwards, so they don't overwrite the root.
constexpr std::uint32_t kRootSector = 33;

const MessageTable& texts()
{
    return MessageTable::builtIn();
}
// Expected strings are looked up by key in the same table the loader is given, so the tests pin
// down which message is chosen and not how it is worded.
QString text(const char* key)
{
    return texts().MessageText(QString::fromLatin1(key));
}

// The base supplies dir_ and write(), which stores a builder's image and returns its path. Without
// a name argument the file is image.iso, as the labels in the size test show.
class LoadTest : public test::ImageFileTest {};

// Keeps files and folders in one list, in the order the walk meets them. The slash after a
// folder's path tells the two kinds apart, so a single vector comparison checks order, names and
// kinds.
struct PathCollector : WalkVisitor {
    void onFile(const WalkEntry& e) override { paths.push_back(e.path); }
    void onDirectory(const WalkEntry& e) override { paths.push_back(e.path + "/"); }
    std::vector<std::string> paths;
};

// The limit is strict: 67528 bytes are refused and 67529 are accepted. Both sizes show as 65 Kb
// because the label divides by 1024 and drops the rest (67528 / 1024 = 65.9).
TEST_F(LoadTest, TheSizeTestNeedsMoreThan67528Bytes)
{
    {
        SCOPED_TRACE("67528 bytes");
        ImageBuilder b(67528);
        // A descriptor is asked for here too, yet both labels must give the size message Str21 and
        // not Str14, the one for an identifier that was not found.
        b.descriptor(kRootSector, 2048);
        const LoadReport r = loadImage(write(b), texts());
        EXPECT_FALSE(r.sizeOk);
        EXPECT_EQ(r.fileSize, 67528u);
        EXPECT_EQ(loadTexts(r, texts()).headerLabel, text("Str21"));
        EXPECT_EQ(loadTexts(r, texts()).tailLabel, text("Str21"));
        EXPECT_EQ(loadTexts(r, texts()).status, text("Str23"));
        EXPECT_EQ(loadTexts(r, texts()).fileLabel, QStringLiteral("image.iso, 65 Kb"));
        EXPECT_FALSE(r.image);
    }
    {
        SCOPED_TRACE("67529 bytes: the header fits, the tail does not");
        ImageBuilder b(67529);
        // Root sector and size are zero because this image is loaded but not walked. The load must
        // still yield an image: a tail that can't be read changes the tail label and the status
        // but doesn't refuse the file.
        b.descriptor(0, 0);
        const LoadReport r = loadImage(write(b), texts());
        EXPECT_TRUE(r.sizeOk);
        EXPECT_EQ(loadTexts(r, texts()).fileLabel, QStringLiteral("image.iso, 65 Kb"));
        EXPECT_EQ(loadTexts(r, texts()).headerLabel, text("Str15"));
        EXPECT_EQ(loadTexts(r, texts()).tailLabel, text("Str14"));
        EXPECT_FALSE(r.tailOk);
        EXPECT_EQ(loadTexts(r, texts()).status, text("Str19"));
        ASSERT_TRUE(r.image);
        EXPECT_EQ(r.image->length, 67529u);
    }
}

// The header identifier alone decides whether there is an image. When it fails, the tail label
// stays empty even though the tail in those rows is correct. When it matches, a bad tail is
// reported but the image is kept.
TEST_F(LoadTest, IdentifierChecks)
{
    struct Case {
        const char* what;
        QByteArray header, tail;
        bool image;
        const char* headerKey;
        const char* tailKey; // nullptr: left empty
    };
    const QByteArray id = "MICROSOFT*XBOX*MEDIA";
    // The comparison is exact in case and in the last byte. The missing tail is twenty zero bytes,
    // as many as the identifier has, so the field is there but holds no text.
    const std::vector<Case> cases = {
        {"both", id, id, true, "Str15", "Str15"},
        {"header in lower case", "microsoft*xbox*media", id, false, "Str14", nullptr},
        {"header off by one byte", "MICROSOFT*XBOX*MEDIB", id, false, "Str14", nullptr},
        {"tail missing", id, QByteArray(20, '\0'), true, "Str15", "Str14"},
        {"tail in lower case", id, "microsoft*xbox*media", true, "Str15", "Str14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Forty sectors are 81920 bytes, well over the size limit, so no row can fail for its
        // length.
        ImageBuilder b(40 * 2048);
        b.descriptor(kRootSector, 2048, c.header, c.tail).table(kRootSector, chainTable({file("x")}));
        const LoadReport r = loadImage(write(b), texts());
        EXPECT_TRUE(r.sizeOk);
        EXPECT_EQ(loadTexts(r, texts()).headerLabel, text(c.headerKey));
        // A null key stands for an empty label. QString() compares equal to any empty string, so
        // the label needn't be a null one.
        EXPECT_EQ(loadTexts(r, texts()).tailLabel, c.tailKey ? text(c.tailKey) : QString());
        EXPECT_EQ(r.image.has_value(), c.image);
        EXPECT_EQ(r.headerOk, c.image);
        if (r.image) {
            EXPECT_EQ(r.image->partitionStart, 0u);
            EXPECT_EQ(r.image->rootSector, kRootSector);
            EXPECT_EQ(r.image->rootSize, 2048u);
        }
    }
}

// The three starts are sectors 198144, 129824 and 16640 of the disc. With the identifier found at
// one of them, sector numbers count from there and the length shown is that of the partition, not
// of the file.
TEST_F(LoadTest, FullDiscImagesAreReadAtTheirGamePartition)
{
    for (const std::uint64_t start : {405798912ull, 265879552ull, 34078720ull}) {
        SCOPED_TRACE(start);
        // The partition has 200 sectors, 409600 bytes, so the label must read 400 Kb however large
        // the file around it is.
        const std::uint64_t partitionBytes = 200 * 2048;
        // The second argument moves the builder's origin: descriptor(), table() and put() then
        // count from the partition's start, while putAbsolute() still counts from the front of the
        // file.
        ImageBuilder b(start + partitionBytes, start);
        // The title and tables are all relative to the partition.
        const QByteArray xbe = makeXbe(QStringLiteral("Far Game"));
        b.descriptor(kRootSector, 2048)
            .table(kRootSector, chainTable({dir("sub", 40), file("DEFAULT.XBE", xbe.size(), 60)}))
            .table(40, chainTable({file("inner", 5)}))
            .put(60 * 2048, xbe);
        // A decoy at the front of the disc must not be taken for the root.
        b.putAbsolute(kRootSector * 2048ull, chainTable({file("decoy")}).bytes());
        const QString path = write(b, QStringLiteral("disc.iso"));
        const LoadReport r = loadImage(path, texts());
        ASSERT_TRUE(r.image);
        EXPECT_EQ(r.image->partitionStart, start);
        EXPECT_EQ(r.image->length, partitionBytes);
        EXPECT_EQ(r.fileSize, start + partitionBytes);
        EXPECT_EQ(loadTexts(r, texts()).fileLabel, QStringLiteral("disc.iso, %1 Kb").arg(partitionBytes / 1024));
        EXPECT_EQ(loadTexts(r, texts()).headerLabel, text("Str15"));
        EXPECT_EQ(loadTexts(r, texts()).tailLabel, text("Str15"));

        PathCollector paths;
        walkTree(*r.image, paths, texts());
        // A folder's contents come straight after the folder and before its next sibling. The lack
        // of "decoy" in the list shows that the root was read relative to the partition.
        EXPECT_EQ(paths.paths, (std::vector<std::string>{"sub/", "sub/inner", "DEFAULT.XBE"}));
        const ScanResult scan = ScanImage(*r.image, texts());
        EXPECT_FALSE(scan.damage);
        EXPECT_EQ(scan.figures.title, QStringLiteral("Far Game"));
        EXPECT_EQ(scan.figures.totalBytes, 5u + xbe.size());
    }
}

// The file runs 100 sectors past the largest partition start, so there is room for a descriptor at
// each of the starts. The one identifier in it is in lower case, which must not count there any
// more than at the front.
TEST_F(LoadTest, NoIdentifierAnywhereGivesNoImage)
{
    ImageBuilder b(405798912ull + 100 * 2048);
    b.put(405798912ull + 65536, "microsoft*xbox*media");
    const LoadReport r = loadImage(write(b), texts());
    EXPECT_TRUE(r.sizeOk);
    EXPECT_EQ(loadTexts(r, texts()).headerLabel, text("Str14"));
    EXPECT_FALSE(r.image);
}

TEST_F(LoadTest, ImagesOver4GiBShowTheirWholeSize)
{
    // 5 GiB is 5368709120 bytes, or 5242880 Kb. A size cut to 32 bits would wrap to 1 GiB and show
    // 1048576 Kb.
    ImageBuilder b(5ull << 30);
    b.descriptor(kRootSector, 2048).table(kRootSector, chainTable({file("x")}));
    const LoadReport r = loadImage(write(b, QStringLiteral("big.iso")), texts());
    EXPECT_EQ(loadTexts(r, texts()).fileLabel, QStringLiteral("big.iso, 5242880 Kb"));
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.image->length, 5ull << 30);
}

TEST_F(LoadTest, FilesThatCannotBeOpenedAreNamed)
{
    // A path that doesn't exist and a folder in place of a file must end in the same error, which
    // carries the path as its first argument and in its text.
    for (const QString& path : {dir_.filePath(QStringLiteral("missing.iso")), dir_.path()}) {
        SCOPED_TRACE(path.toStdString());
        try {
            loadImage(path, texts());
            // Reached only if loadImage() returns. Without it the test would pass when nothing is
            // thrown, since the checks are all in the handler.
            ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::LocalIo) << e.text().toStdString();
            EXPECT_EQ(e.key(), QStringLiteral("Str57"));
            ASSERT_FALSE(e.args().isEmpty());
            EXPECT_EQ(e.args()[0], path);
            EXPECT_TRUE(e.text().contains(path)) << e.text().toStdString();
        }
    }
}

// --- The scan ---------------------------------------------------------------------

TEST(ScanFixtures, CountsTotalAndTitle)
{
    struct Case {
        const char* image;
        std::int64_t files, folders;
        std::uint64_t total;
        QString title;
    };
    // Kilobytes are rounded down: 26660 bytes give 26 and 350 bytes give 0. The second fixture has
    // no title, so its title must stay empty.
    for (const Case& c :
         {Case{"basic.iso", 15, 5, 26660, QStringLiteral("Basic Fixture")}, Case{"deep.iso", 40, 40, 350, QString()}}) {
        SCOPED_TRACE(c.image);
        const LoadReport r = loadImage(test::fixturePath(QString::fromLatin1(c.image)), texts());
        ASSERT_TRUE(r.image);
        EXPECT_TRUE(r.tailOk);
        std::vector<ScanFigures> seen;
        // The callback stores a copy of the running figures at each call, so the climb can be
        // checked after the scan has ended.
        const ScanResult s = ScanImage(*r.image, texts(), [&](const ScanFigures& f) { seen.push_back(f); });
        EXPECT_FALSE(s.damage);
        EXPECT_EQ(s.figures.files, c.files);
        EXPECT_EQ(s.figures.folders, c.folders);
        EXPECT_EQ(s.figures.totalBytes, c.total);
        EXPECT_EQ(s.figures.totalKb(), c.total / 1024);
        EXPECT_EQ(s.figures.title, c.title);
        // The figures climb one entry at a time up to the final ones.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.files + c.folders));
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].files + seen[i].folders, seen[i - 1].files + seen[i - 1].folders + 1);
            // Equal totals are allowed, since a folder or an empty file adds an entry but no
            // bytes.
            EXPECT_GE(seen[i].totalBytes, seen[i - 1].totalBytes);
        }
        EXPECT_EQ(seen.back().totalBytes, c.total);
    }
}

TEST_F(LoadTest, ScanTitleRules)
{
    // Each XBE lives at its own sector; the title says which one was read.
    struct Xbe {
        std::string folder; // "" = root
        std::string name;
        std::uint8_t attributes;
        QString title;
    };
    struct Case {
        const char* what;
        std::vector<Xbe> xbes; // in walk order
        QString title;
    };
    // Names with a zero byte are built with an explicit length, 16 and 12, because a std::string
    // made from the bare literal would stop at the zero and the row would test a plain name.
    const std::vector<Case> cases = {
        {"root's, though a folder's comes first",
         {{"a", "DEFAULT.XBE", 0x20, "Folder"}, {"", "DEFAULT.XBE", 0x20, "Root"}},
         "Root"},
        {"the first met when the root has none",
         {{"a", "default.xbe", 0x20, "First"}, {"b", "DEFAULT.XBE", 0x20, "Second"}},
         "First"},
        {"two in the root: the first, not both joined",
         {{"", "DEFAULT.XBE", 0x20, "One"}, {"", "default.XBE", 0x20, "Two"}},
         "One"},
        {"any attributes, any case",
         {{"", "Default.Xbe", 0x80, QStringLiteral("Norm\u00e9")}},
         QStringLiteral("Norm\u00e9")},
        {"hidden attributes", {{"", "DEFAULT.XBE", 0x02, "Hidden"}}, "Hidden"},
        {"similar names do not count",
         {{"", "DEFAULT.XB", 0x20, "x"}, {"", "DEFAULT.XBEX", 0x20, "y"}, {"", "DEFAULT_XBE", 0x20, "z"}},
         QString()},
        {"a zero byte ends the name: the bytes after it do not count",
         {{"", std::string("DEFAULT.XBE\0junk", 16), 0x20, "Cut"}},
         "Cut"},
        {"a zero byte inside DEFAULT.XBE leaves another name",
         {{"", std::string("DEFAULT\0.XBE", 12), 0x20, "x"}},
         QString()},
        {"none", {}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageBuilder b(400 * 2048);
        // The map sorts its keys, so folder "a" is listed before "b" and the walk order matches
        // the order in which the rows give their files.
        std::map<std::string, std::vector<RawEntry>> tables;
        std::uint32_t sector = 100;
        std::uint64_t total = 0;
        for (const Xbe& x : c.xbes) {
            const QByteArray bytes = makeXbe(x.title);
            b.put(sector * 2048ull, bytes);
            tables[x.folder].push_back(file(x.name, bytes.size(), sector, x.attributes));
            total += bytes.size();
            // Each XBE has four sectors to itself, so its bytes must stay within 8192 or the next
            // put() would overwrite them. Tables grow from sector 40 and must stay below sector
            // 100, where the first XBE lies.
            sector += 4;
        }
        // Folders come first in the root's list, so their files are met before the root's.
        std::vector<RawEntry> root;
        std::uint32_t tableSector = 40;
        int folders = 0;
        for (auto& [folder, entries] : tables) {
            if (folder.empty())
                continue;
            root.push_back(dir(folder, tableSector));
            b.table(tableSector++, chainTable(entries));
            ++folders;
        }
        // When a row has no root files, operator[] adds an empty list here, so the loop does
        // nothing and the root holds just the folders.
        for (const RawEntry& e : tables[""])
            root.push_back(e);
        b.descriptor(kRootSector, 2048).table(kRootSector, chainTable(root));
        const LoadReport r = loadImage(write(b), texts());
        ASSERT_TRUE(r.image);
        const ScanResult s = ScanImage(*r.image, texts());
        EXPECT_FALSE(s.damage);
        EXPECT_EQ(s.figures.title, c.title);
        EXPECT_EQ(s.figures.files, static_cast<std::int64_t>(c.xbes.size()));
        EXPECT_EQ(s.figures.folders, folders);
        EXPECT_EQ(s.figures.totalBytes, total);
    }
}

// The two files add up to exactly 1024 bytes, 1 Kb. Counting the 2048-byte tables of the three
// folders as well would give 7168, so a wrong total shows at once.
TEST_F(LoadTest, ScanCountsFoldersButNotTheirSizes)
{
    ImageBuilder b(100 * 2048);
    b.descriptor(kRootSector, 2048)
        .table(kRootSector, chainTable({dir("a", 40), file("one", 1023), dir("b", 41)}))
        .table(40, chainTable({file("two", 1), dir("c", 42)}))
        .table(41, RawTable(2048))
        .table(42, RawTable(2048));
    const LoadReport r = loadImage(write(b), texts());
    ASSERT_TRUE(r.image);
    const ScanResult s = ScanImage(*r.image, texts());
    EXPECT_FALSE(s.damage);
    EXPECT_EQ(s.figures.files, 2);
    EXPECT_EQ(s.figures.folders, 3);
    EXPECT_EQ(s.figures.totalBytes, 1024u);
    EXPECT_EQ(s.figures.totalKb(), 1u);
    EXPECT_EQ(s.figures.title, QString());
}

// The folder "loop" has its table in sector 40, and its entry "again" points back to sector 40.
// Loading succeeds because the descriptor is sound. The scan must then stop and return the damage
// as text, with the path of the entry that closes the circle.
TEST_F(LoadTest, ScanOfADamagedTreeReportsTheDamage)
{
    ImageBuilder b(100 * 2048);
    b.descriptor(kRootSector, 2048)
        .table(kRootSector, chainTable({file("first", 10), dir("loop", 40)}))
        .table(40, chainTable({dir("again", 40)}));
    const LoadReport r = loadImage(write(b), texts());
    ASSERT_TRUE(r.image);
    const ScanResult s = ScanImage(*r.image, texts());
    ASSERT_TRUE(s.damage);
    EXPECT_EQ(*s.damage, QStringLiteral("Damaged image at loop/again: this folder's table is "
                                        "already on the path or was walked before"));
}

} // namespace
} // namespace zivu
