// SPDX-License-Identifier: MIT
// Which entries a selection takes, which picks name nothing, and the game folder a title makes.
#include "extract/entry_picks.h"
#include "image/load_report.h"
#include "tests/image/table_builder.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;

TEST(EntryPicks, SelectionAcceptsThePickedEntriesTheirInsidesAndTheWayThere)
{
    struct Case {
        QStringList only;
        bool skipUpdate;
        const char* path;
        bool folder;
        bool accepted;
    };
    const QStringList de{QStringLiteral("d/e")};
    const Case cases[] = {
        {de, false, "d", true, true},          // a folder on the way
        {de, false, "d/e", true, true},        // the pick itself
        {de, false, "d/e/c.txt", false, true}, // inside it
        {de, false, "D/E/C.TXT", false, true}, // ASCII case folded
        {de, false, "d/b.txt", false, false},
        {de, false, "a.txt", false, false},
        {de, false, "d/ef", true, false}, // a longer name is not inside
        {de, false, "de", true, false},
        {de, false, "d", false, false},                                 // a file is never on the way
        {{QStringLiteral("/d/b.txt/")}, false, "d/b.txt", false, true}, // slashes around it go
        {{QStringLiteral("d/b.txt")}, false, "d/b.txt/x", false, true},
        {{}, true, "$SystemUpdate", true, false},
        {{}, true, "$SYSTEMUPDATE", true, false},
        {{}, true, "$SystemUpdate", false, true},  // a file of that name stays
        {{}, true, "x/$SystemUpdate", true, true}, // only the root's
        {{}, true, "a.txt", false, true},
        {{QStringLiteral("$SystemUpdate/u.bin")}, true, "$SystemUpdate", true, false}, // left out wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.only.join(u',').toStdString());
        EntryPicks picks;
        picks.only = c.only;
        picks.skipSystemUpdate = c.skipUpdate;
        ASSERT_TRUE(picks.any());
        const RunSelection s = picks.selection();
        ASSERT_TRUE(s.accepts);
        EXPECT_EQ(s.accepts(c.path, c.folder), c.accepted);
    }
    // No picks: no selection at all, so the run takes its whole-tree path.
    EXPECT_FALSE(EntryPicks{}.any());
    EXPECT_FALSE(EntryPicks{}.selection().accepts);
}

TEST(EntryPicks, UnmatchedNamesTheFirstPickThatIsNotInTheImage)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    constexpr std::uint32_t kRoot = 33;
    test::ImageBuilder b(80 * 2048);
    const test::RawTable root = chainTable({file("a.txt", 5, 60), dir("d", 40)});
    b.descriptor(kRoot, root.size()).table(kRoot, root);
    b.table(40, chainTable({file("b.txt", 3, 61), dir("e", 41)}));
    b.table(41, chainTable({file("c.txt", 1, 64)}));
    const QString path = tmp.filePath(QStringLiteral("t.iso"));
    b.writeTo(path);
    const LoadReport r = loadImage(path, MessageTable::builtIn());
    ASSERT_TRUE(r.image);

    struct Case {
        QStringList only;
        const char* unmatched;
    };
    const Case cases[] = {
        {{QStringLiteral("d/e/c.txt")}, ""},
        {{QStringLiteral("D/B.TXT"), QStringLiteral("/d/e/")}, ""},
        {{QStringLiteral("a.txt"), QStringLiteral("nope"), QStringLiteral("gone")}, "nope"},
        {{QStringLiteral("d/c.txt")}, "d/c.txt"}, // a name of another folder
        {{QStringLiteral("/")}, "/"},             // the root is no entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.only.join(u',').toStdString());
        EntryPicks picks;
        picks.only = c.only;
        EXPECT_EQ(picks.unmatched(*r.image, MessageTable::builtIn()), QString::fromUtf8(c.unmatched));
    }
}

TEST(EntryPicks, GameFolderFromTheTitleElseTheImageName)
{
    struct Case {
        QString title;
        QString image;
        QByteArray folder;
    };
    const Case cases[] = {
        {QStringLiteral("Halo 2"), QStringLiteral("/x/halo.iso"), "Halo 2"},
        {QStringLiteral("  Halo  "), QStringLiteral("halo.iso"), "Halo"},
        {QString(), QStringLiteral("/games/My Game.iso"), "My Game"},
        {QStringLiteral("   "), QStringLiteral("Deep.1.iso"), "Deep"}, // a piece names its set
        {QStringLiteral("A:B?C*"), QStringLiteral("x.iso"), "A_B_C_"},
        {QStringLiteral("Caf\u00e9"), QStringLiteral("x.iso"), "Caf_"},
        {QString(50, u'x'), QStringLiteral("x.iso"), QByteArray(42, 'x')},
        {QStringLiteral("."), QStringLiteral("x.iso"), "_"},
        {QStringLiteral(".."), QStringLiteral("x.iso"), "__"},
        {QString(), QStringLiteral(".iso"), ""}, // nothing to make it from: the game folder check refuses it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString() + " / " + c.image.toStdString());
        EXPECT_EQ(derivedGameFolder(c.title, c.image), c.folder);
    }
}

} // namespace
} // namespace zivu
