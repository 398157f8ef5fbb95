// SPDX-License-Identifier: MIT
#include "image/directory_walk.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "tests/image/table_builder.h"
#include "text/message_table.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using test::ImageBuilder;
using test::RawEntry;
using test::RawTable;

constexpr std::uint32_t kRootSector = 33;
constexpr std::uint64_t kSmallImage = 64 * 2048;

// Records every action. Stops after `stopAfter` entries, and in any case after `cap`
// so a walk that loops shows up as a failure instead of a hang.
class Recorder : public WalkVisitor {
public:
    bool stopRequested() override
    {
        ++stopChecks;
        return entries >= cap || (stopAfter && entries >= *stopAfter);
    }
    void onFile(const WalkEntry& e) override
    {
        ++entries;
        events.push_back("F " + e.path + " " + std::to_string(e.depth));
    }
    void onDirectory(const WalkEntry& e) override
    {
        ++entries;
        events.push_back("D " + e.path + " " + std::to_string(e.depth));
    }
    void onLeave(const WalkEntry& e) override { events.push_back("L " + e.path); }
    void onEnd() override { events.push_back("E"); }

    std::optional<int> stopAfter;
    int cap = 200000;
    int entries = 0;
    int stopChecks = 0;
    std::vector<std::string> events;
};

class WalkTest : public ::testing::Test {
protected:
    LoadedImage load(const ImageBuilder& b)
    {
        const QString path = dir_.filePath(QStringLiteral("img%1.iso").arg(++count_));
        b.writeTo(path);
        LoadReport r = loadImage(path, MessageTable::builtIn());
        if (!r.image)
            throw std::runtime_error("built image did not load");
        return *r.image;
    }
    Recorder walk(const ImageBuilder& b, WalkOutcome expect = WalkOutcome::Finished)
    {
        const LoadedImage image = load(b);
        Recorder rec;
        EXPECT_EQ(walkTree(image, rec, MessageTable::builtIn()), expect);
        EXPECT_LT(rec.entries, rec.cap) << "the walk did not end by itself";
        return rec;
    }
    // The walk must fail; returns the error.
    std::optional<DamagedImageError> walkDamaged(const ImageBuilder& b)
    {
        const LoadedImage image = load(b);
        Recorder rec;
        try {
            walkTree(image, rec, MessageTable::builtIn());
        } catch (const DamagedImageError& e) {
            return e;
        }
        ADD_FAILURE() << "no error; entries visited: " << rec.entries;
        return std::nullopt;
    }
    static ImageBuilder image(const RawTable& root, std::uint64_t size = kSmallImage)
    {
        ImageBuilder b(size);
        b.descriptor(kRootSector, root.size()).table(kRootSector, root);
        return b;
    }

    QTemporaryDir dir_;
    int count_ = 0;
};

RawEntry at(RawEntry e, std::uint16_t left, std::uint16_t right)
{
    e.left = left;
    e.right = right;
    return e;
}

using Events = std::vector<std::string>;

TEST_F(WalkTest, ListsAreWalkedInChainOrderWithContentsRightAfterTheirFolder)
{
    const std::string longName(255, 'N');
    // Names deliberately out of name order: a list is walked as chained, not sorted.
    ImageBuilder b = image(
        chainTable({file("c"), dir("Sub", 40), file("a"), file(longName), file(""), file("caf\xE9")}));
    b.table(40, chainTable({file("y"), dir("Inner", 41), file("x")}));
    b.table(41, chainTable({file("deep")}));
    const Recorder rec = walk(b);
    EXPECT_EQ(rec.events, (Events{"F c 0", "D Sub 0", "F Sub/y 1", "D Sub/Inner 1", "F Sub/Inner/deep 2", "L Sub/Inner",
                                  "F Sub/x 1", "L Sub", "F a 0", "F " + longName + " 0", "F  0", "F caf\xE9 0", "E"}));
}

TEST_F(WalkTest, SearchTreesComeOutInNameOrder)
{
    // Offsets scattered so that neither table order nor link order gives name order.
    // M has children E and T; E has A and H (a folder with contents); T has P and X.
    RawTable root(2048);
    root.put(0, at(file("M"), 200 / 4, 40 / 4))
        .put(40, at(file("T"), 120 / 4, 300 / 4))
        .put(200, at(file("E"), 400 / 4, 80 / 4))
        .put(80, at(dir("H", 40), 0, 0))
        .put(120, at(file("P"), 0, 0))
        .put(300, at(file("X"), 0, 0))
        .put(400, at(file("A"), 0, 0));
    ImageBuilder b = image(root);
    RawTable sub(2048);
    // Right offset 0 with a left link: just a node with a left subtree.
    sub.put(0, at(file("h2"), 20 / 4, 0)).put(20, at(file("h1"), 0, 0));
    b.table(40, sub);
    EXPECT_EQ(walk(b).events, (Events{"F A 0", "F E 0", "D H 0", "F H/h1 1", "F H/h2 1", "L H", "F M 0", "F P 0",
                                      "F T 0", "F X 0", "E"}));
}

TEST_F(WalkTest, EmptyFolders)
{
    struct Case {
        const char* what;
        std::uint32_t dirSize;
        bool paddingAtStart;
    };
    for (const Case c : {Case{"size 0 over a real table", 0, false}, Case{"filler at the table's start", 2048, true},
                         Case{"filler at the start of a 4-sector table", 8192, true},
                         Case{"filler filling a table of 8 bytes", 8, true}}) {
        SCOPED_TRACE(c.what);
        ImageBuilder b = image(chainTable({dir("e", 40, c.dirSize), file("after")}));
        if (c.paddingAtStart) {
            RawTable t(c.dirSize);
            t.put(2048, file("hidden")); // a later sector must not be looked at
            b.table(40, t);
        } else {
            b.table(40, chainTable({file("hidden")}));
        }
        EXPECT_EQ(walk(b).events, (Events{"D e 0", "L e", "F after 0", "E"}));
    }
}

TEST_F(WalkTest, EmptyRoot)
{
    {
        SCOPED_TRACE("root of size 0");
        ImageBuilder b(kSmallImage);
        b.descriptor(kRootSector, 0).table(kRootSector, chainTable({file("hidden")}));
        EXPECT_EQ(walk(b).events, (Events{"E"}));
    }
    {
        SCOPED_TRACE("root starting with filler");
        EXPECT_EQ(walk(image(RawTable(2048))).events, (Events{"E"}));
    }
}

TEST_F(WalkTest, LinkToFillerGoesOnAtTheNextSectorInsideTheTable)
{
    RawTable root(3 * 2048);
    root.put(0, at(file("a"), 0, 100 / 4))               // 100: filler
        .put(2048, at(file("b"), 0, (2048 + 40) / 4))    // 2088: filler
        .put(4096, at(file("c"), 0, (4096 + 1000) / 4)); // filler up to the table's end
    EXPECT_EQ(walk(image(root)).events, (Events{"F a 0", "F b 0", "F c 0", "E"}));

    // An entry after the table's last sector is not part of it.
    RawTable one(2048);
    one.put(0, at(file("a"), 0, 100 / 4));
    ImageBuilder b = image(one);
    b.put(kRootSector * 2048ull + 2048, test::encodeRawEntry(file("ghost")));
    EXPECT_EQ(walk(b).events, (Events{"F a 0", "E"}));

    // Filler in the table's last bytes, too few for an entry, still just ends it.
    RawTable tail(2048);
    tail.put(0, at(file("a"), 0, 2040 / 4));
    EXPECT_EQ(walk(image(tail)).events, (Events{"F a 0", "E"}));

    // A left link into filler works the same way.
    RawTable left(2 * 2048);
    left.put(0, at(file("z"), 100 / 4, 0)).put(2048, at(file("y"), 0, 0));
    EXPECT_EQ(walk(image(left)).events, (Events{"F y 0", "F z 0", "E"}));
}

TEST_F(WalkTest, TheDirectoryBitMakesAFolder)
{
    struct Case {
        std::uint8_t attributes;
        bool isDir;
    };
    for (const Case c :
         {Case{0x10, true}, Case{0x11, true}, Case{0x30, true}, Case{0x12, true}, Case{0x90, true}, Case{0x20, false},
          Case{0x80, false}, Case{0x00, false}, Case{0x01, false}, Case{0xEF, false}}) {
        SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << int(c.attributes));
        ImageBuilder b = image(chainTable({dir("e", 40, 2048, c.attributes), file("next")}));
        b.table(40, chainTable({file("inner")}));
        const Events want = c.isDir ? Events{"D e 0", "F e/inner 1", "L e", "F next 0", "E"}
                                    : Events{"F e 0", "F next 0", "E"};
        EXPECT_EQ(walk(b).events, want);
    }
}

TEST_F(WalkTest, StopIsAskedBeforeEveryEntryAndBeforeTheEnd)
{
    ImageBuilder b = image(chainTable({file("a"), dir("d", 40), file("z")}));
    b.table(40, chainTable({file("x"), file("y")}));

    const Recorder full = walk(b);
    ASSERT_EQ(full.entries, 5);
    EXPECT_EQ(full.stopChecks, full.entries + 1);

    struct Case {
        int stopAfter;
        Events events;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {1, {"F a 0"}},
        {3, {"F a 0", "D d 0", "F d/x 1"}},
        {4, {"F a 0", "D d 0", "F d/x 1", "F d/y 1", "L d"}},
        {5, {"F a 0", "D d 0", "F d/x 1", "F d/y 1", "L d", "F z 0"}}, // every entry, no end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop after " << c.stopAfter << " entries");
        const LoadedImage img = load(b);
        Recorder rec;
        rec.stopAfter = c.stopAfter;
        EXPECT_EQ(walkTree(img, rec, MessageTable::builtIn()), WalkOutcome::Stopped);
        EXPECT_EQ(rec.events, c.events);
    }
}

TEST_F(WalkTest, AThousandsDeepSpineInOneTableNeedsNoCallStack)
{
    // 10,000 entries each the left child of the one before: about 200 KB of table.
    constexpr int kCount = 10000;
    RawTable t(kCount * 20);
    for (int i = 0; i < kCount; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "e%05d", kCount - 1 - i);
        const std::uint16_t left = i + 1 < kCount ? static_cast<std::uint16_t>((i + 1) * 20 / 4) : 0;
        t.put(static_cast<std::uint32_t>(i * 20), at(file(name), left, 0));
    }
    ASSERT_LE(t.size(), 262140u);
    const Recorder rec = walk(image(t, (kRootSector + 100 + 10) * 2048ull));
    ASSERT_EQ(rec.events.size(), std::size_t{kCount + 1});
    for (int i = 0; i < kCount; i += 997) {
        char want[16];
        std::snprintf(want, sizeof want, "F e%05d 0", i);
        EXPECT_EQ(rec.events[static_cast<std::size_t>(i)], want);
    }
    EXPECT_EQ(rec.events.back(), "E");
}

TEST_F(WalkTest, TheNestingLimitIs256Levels)
{
    // A chain of nested folders, each table holding one folder "d" whose table follows.
    auto nested = [](int count) {
        ImageBuilder b((kRootSector + count + 2) * 2048ull);
        b.descriptor(kRootSector, 2048);
        for (int i = 0; i < count; ++i)
            b.table(kRootSector + i, chainTable({dir("d", kRootSector + i + 1)}));
        b.table(kRootSector + count, chainTable({file("leaf")}));
        return b;
    };
    std::string path = "d";
    for (int i = 1; i < 255; ++i)
        path += "/d";
    const Recorder ok = walk(nested(255));
    EXPECT_EQ(ok.entries, 256);
    EXPECT_EQ(ok.events[255], "F " + path + "/leaf 255");

    for (int count : {256, 300}) {
        SCOPED_TRACE(count);
        const auto e = walkDamaged(nested(count));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->path(), path + "/d");
        EXPECT_EQ(e->text(),
                  QString::fromStdString("Damaged image at " + path + "/d: the tree is deeper than 256 levels"));
    }
}

TEST_F(WalkTest, DamagedTablesEndTheWalkWithTheirPlace)
{
    const QString loopText = QStringLiteral("this folder's table is already on the path or was walked before");
    const QString twiceText = QStringLiteral("an entry offset is reached twice in one table");
    const QString pastTableText = QStringLiteral("an entry runs past the end of its directory table");
    const QString pastImageText = QStringLiteral("an entry runs past the end of the image");
    const QString beyondText = QStringLiteral("a directory table lies beyond the end of the image");

    struct Case {
        const char* what;
        std::function<ImageBuilder()> build;
        std::string path;
        QString reason;
    };
    const std::vector<Case> cases = {
        {"folder pointing at the root's table",
         [] {
             return image(chainTable({file("a"), dir("up", kRootSector)}));
         },
         "up", loopText},
        {"folder pointing at its parent's table",
         [] {
             ImageBuilder b = image(chainTable({dir("a", 40)}));
             b.table(40, chainTable({dir("b", 41)}));
             b.table(41, chainTable({dir("back", 40)}));
             return b;
         },
         "a/b/back", loopText},
        {"one table shared by two folders",
         [] {
             ImageBuilder b = image(chainTable({dir("one", 40), dir("two", 40)}));
             b.table(40, chainTable({file("x")}));
             return b;
         },
         "two", loopText},
        {"right link to itself",
         [] {
             RawTable t(2048);
             t.put(0, at(file("a"), 0, 16 / 4)).put(16, at(file("b"), 0, 16 / 4));
             return image(t);
         },
         "", twiceText},
        {"cycle of right links in a folder",
         [] {
             ImageBuilder b = image(chainTable({dir("sub", 40)}));
             RawTable t(2048);
             t.put(0, at(file("a"), 0, 16 / 4)).put(16, at(file("b"), 0, 32 / 4)).put(32, at(file("c"), 0, 16 / 4));
             b.table(40, t);
             return b;
         },
         "sub", twiceText},
        {"left link back into its own spine",
         [] {
             RawTable t(2048);
             t.put(0, at(file("m"), 16 / 4, 0)).put(16, at(file("k"), 16 / 4, 0));
             return image(t);
         },
         "", twiceText},
        {"header past the table's size",
         [] {
             RawTable t(2048);
             t.put(0, at(file("a"), 0, 2040 / 4)).put(2040, file("cut"));
             return image(t);
         },
         "", pastTableText},
        {"name past the table's size",
         [] {
             ImageBuilder b = image(chainTable({dir("short", 40, 20)}));
             b.table(40, chainTable({file("0123456789")}));
             return b;
         },
         "short", pastTableText},
        {"table cut by the end of the image",
         [] {
             RawTable t(4096);
             t.put(0, at(file("a"), 0, 2048 / 4));
             ImageBuilder b = image(t, (kRootSector + 1) * 2048ull);
             return b;
         },
         "", pastImageText},
        {"name cut by the end of the image",
         [] {
             ImageBuilder b = image(chainTable({dir("edge", 40, 2048)}), 40 * 2048ull + 20);
             b.table(40, chainTable({file("0123456789")}));
             return b;
         },
         "edge", pastImageText},
        {"folder table beyond the image",
         [] {
             return image(chainTable({file("a"), dir("far", 100000)}));
         },
         "far", beyondText},
        {"root table beyond the image",
         [] {
             ImageBuilder b(kSmallImage);
             b.descriptor(100000, 2048);
             return b;
         },
         "", beyondText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const auto e = walkDamaged(c.build());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (!e)
            continue;
        EXPECT_EQ(e->path(), c.path);
        const QString where = c.path.empty() ? QStringLiteral("/") : QString::fromStdString(c.path);
        EXPECT_EQ(e->text(), QStringLiteral("Damaged image at %1: %2").arg(where, c.reason));
    }
}

TEST_F(WalkTest, EmptyTablesMayBeShared)
{
    ImageBuilder b = image(chainTable({dir("e1", 40), dir("e2", 40), file("z")}));
    b.table(40, RawTable(2048));
    EXPECT_EQ(walk(b).events, (Events{"D e1 0", "L e1", "D e2 0", "L e2", "F z 0", "E"}));
}

TEST_F(WalkTest, TablesPast4GiBAreReadAtTheirTruePosition)
{
    constexpr std::uint64_t kFar = 4608ull << 20;           // 4.5 GiB
    constexpr std::uint64_t kWrapped = kFar - (4ull << 30); // where a 32-bit position lands
    ImageBuilder b(5ull << 30);
    b.descriptor(kRootSector, 2048)
        .table(kRootSector, chainTable({dir("far", static_cast<std::uint32_t>(kFar / 2048))}))
        .table(kFar / 2048, chainTable({file("inside")}))
        .table(kWrapped / 2048, chainTable({file("decoy")}));
    EXPECT_EQ(walk(b).events, (Events{"D far 0", "F far/inside 1", "L far", "E"}));
}

} // namespace
} // namespace zivu
