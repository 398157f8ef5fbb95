// SPDX-License-Identifier: MIT
#include "image/directory_walk.h"
#include "image/image_scan.h"
#include "image/load_report.h"
#include "image/name_check.h"
#include "image/volume.h"
#include "tests/image/table_builder.h"
#include "text/message_table.h"

#include <gtest/gtest.h>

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

constexpr std::uint32_t kRootSector = 33;
constexpr std::uint32_t kSubSector = 40;

const MessageTable& texts()
{
    return MessageTable::builtIn();
}

class NameScanTest : public test::ImageFileTest {
protected:
    // An image whose root holds `root` and a folder "sub" holding `sub`.
    ScanResult scan(const std::vector<RawEntry>& root, const std::vector<RawEntry>& sub = {})
    {
        std::vector<RawEntry> top = root;
        top.push_back(dir("sub", kSubSector));
        ImageBuilder b(100 * 2048);
        std::uint32_t subBytes = 0;
        for (const RawEntry& e : sub)
            subBytes += test::rawEntrySpan(e);
        subBytes = (subBytes / 2048 + 1) * 2048;
        top.back().size = subBytes;
        b.descriptor(kRootSector, 2048)
            .table(kRootSector, chainTable(top))
            .table(kSubSector, chainTable(sub, subBytes));
        const LoadReport r = loadImage(write(b, QStringLiteral("n%1.iso").arg(++count_)), texts());
        EXPECT_TRUE(r.image);
        if (!r.image)
            return {};
        image_ = *r.image;
        return ScanImage(*r.image, texts());
    }
    std::optional<LoadedImage> image_;

private:
    int count_ = 0;
};

TEST_F(NameScanTest, EachNameIsSortedIntoUnsafeConsoleOnlyOrFine)
{
    struct Case {
        const char* what;
        std::string name; // as stored
        std::string seen; // the path the finding names, below "sub/"
        std::optional<NameProblem> problem;
    };
    const std::string zeroInside("ok\0tail", 7);
    const std::vector<Case> cases = {
        {"dot", ".", ".", NameProblem::Unsafe},
        {"dot dot", "..", "..", NameProblem::Unsafe},
        {"empty", "", "", NameProblem::Unsafe},
        {"slash", "a/b", "a/b", NameProblem::Unsafe},
        {"backslash", "a\\b", "a\\b", NameProblem::Unsafe},
        {"tab", "a\tb", "a\tb", NameProblem::Unsafe},
        {"escape", "\x1b[2J", "\x1b[2J", NameProblem::Unsafe},
        {"delete", "a\x7f", "a\x7f", NameProblem::Unsafe},
        {"a zero byte first leaves an empty name", std::string("\0abc", 4), "", NameProblem::Unsafe},
        {"a zero byte ends the name", zeroInside, "ok", std::nullopt},
        {"42 bytes", std::string(42, 'n'), std::string(42, 'n'), std::nullopt},
        {"43 bytes", std::string(43, 'n'), std::string(43, 'n'), NameProblem::TooLong},
        {"255 bytes", std::string(255, 'n'), std::string(255, 'n'), NameProblem::TooLong},
        {"colon", "a:b", "a:b", NameProblem::BadCharacter},
        {"star", "*", "*", NameProblem::BadCharacter},
        {"quote", "say\"hi\"", "say\"hi\"", NameProblem::BadCharacter},
        {"plus", "a+b", "a+b", NameProblem::BadCharacter},
        {"comma", "a,b", "a,b", NameProblem::BadCharacter},
        {"semicolon", "a;b", "a;b", NameProblem::BadCharacter},
        {"less", "a<b", "a<b", NameProblem::BadCharacter},
        {"equals", "a=b", "a=b", NameProblem::BadCharacter},
        {"greater", "a>b", "a>b", NameProblem::BadCharacter},
        {"question mark", "what?", "what?", NameProblem::BadCharacter},
        {"bar", "a|b", "a|b", NameProblem::BadCharacter},
        {"UTF-8", "caf\xC3\xA9", "caf\xC3\xA9", NameProblem::BadCharacter},
        {"Latin-1", "caf\xE9", "caf\xE9", NameProblem::BadCharacter},
        {"space and other printable marks", "My Game (v1.1) [#2] ~!@$%^&'{}", "My Game (v1.1) [#2] ~!@$%^&'{}",
         std::nullopt},
        {"plain", "default.xbe", "default.xbe", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScanResult s = scan({file("root.txt", 0)}, {file(c.name, 0)});
        ASSERT_FALSE(s.damage) << s.damage->toStdString();
        EXPECT_EQ(s.figures.files, 2);
        const std::string path = "sub/" + c.seen;
        const bool unsafe = c.problem == NameProblem::Unsafe;
        EXPECT_EQ(s.names.unsafeCount, unsafe ? 1 : 0);
        EXPECT_EQ(s.names.consoleCount, c.problem && !unsafe ? 1 : 0);
        const std::vector<NameFinding>& kept = unsafe ? s.names.unsafe : s.names.console;
        if (c.problem) {
            ASSERT_FALSE(kept.empty());
            EXPECT_EQ(kept[0].path, path);
            EXPECT_EQ(kept[0].problem, *c.problem);
        }
        // Unsafe names stop every run, console rules only an upload.
        EXPECT_EQ(runRefusal(s.names, false, texts()).has_value(), unsafe);
        EXPECT_EQ(runRefusal(s.names, true, texts()).has_value(), c.problem.has_value());
        if (c.problem) {
            const QString refusal = *runRefusal(s.names, true, texts());
            EXPECT_TRUE(refusal.contains(findingText(kept[0], texts()))) << refusal.toStdString();
            EXPECT_FALSE(refusal.contains(u'\x1b')) << "paths are shown escaped";
        }
    }
}

TEST_F(NameScanTest, NamesEqualButForCaseAreConsoleFindingsPerFolder)
{
    const ScanResult s = scan(
        {file("Game.xbe", 1), dir("Media", kSubSector + 1, 0), file("media", 0), file("GAME.XBE", 2)},
        {file("game.xbe", 3), file("readme", 0)});
    ASSERT_FALSE(s.damage);
    EXPECT_EQ(s.figures.files, 5) << "both of each pair are counted: both can be read";
    EXPECT_EQ(s.names.unsafeCount, 0);
    ASSERT_EQ(s.names.consoleCount, 2) << "sub/game.xbe is in another folder";
    EXPECT_EQ(s.names.console[0].problem, NameProblem::CaseEqual);
    EXPECT_EQ(s.names.console[0].path, "media");
    EXPECT_EQ(s.names.console[0].other, "Media");
    EXPECT_EQ(s.names.console[1].path, "GAME.XBE");
    EXPECT_EQ(s.names.console[1].other, "Game.xbe");
    EXPECT_FALSE(runRefusal(s.names, false, texts())) << "a local run keeps both";
    const std::optional<QString> refusal = runRefusal(s.names, true, texts());
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->contains(QStringLiteral("GAME.XBE (equal to Game.xbe when case is ignored)")))
        << refusal->toStdString();
    EXPECT_TRUE(refusal->contains(QStringLiteral("(2)")));
}

TEST_F(NameScanTest, ExactTwinsAreDamageForTheScanAndEveryWalk)
{
    struct Case {
        const char* what;
        std::vector<RawEntry> root, sub;
        const char* where;
    };
    const std::vector<Case> cases = {
        {"two files in the root", {file("same", 1), file("other", 0), file("same", 2)}, {}, "same"},
        {"two files in a folder", {file("top", 0)}, {file("x", 0), file("x", 0)}, "sub/x"},
        {"a file and a folder", {file("sub", 3)}, {}, "sub"},
        {"equal once the zero byte ends them", {}, {file("a", 0), file(std::string("a\0b", 3), 0)}, "sub/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScanResult s = scan(c.root, c.sub);
        ASSERT_TRUE(s.damage);
        EXPECT_EQ(
            *s.damage,
            QStringLiteral("Damaged image at %1: a name occurs twice in one folder").arg(QString::fromLatin1(c.where)));
        ASSERT_TRUE(image_);
        // Any other walk (ls, the run) meets the same damage.
        WalkVisitor plain;
        try {
            walkTree(*image_, plain, texts());
            ADD_FAILURE() << "the walk went through";
        } catch (const DamagedImageError& e) {
            EXPECT_EQ(e.path(), c.where);
        }
    }
}

TEST_F(NameScanTest, ManyFindingsAreCountedButFewKept)
{
    std::vector<RawEntry> sub;
    for (int i = 0; i < 300; ++i)
        sub.push_back(file("bad:" + std::to_string(i), 0));
    sub.push_back(file("..", 0));
    const ScanResult s = scan({}, sub);
    ASSERT_FALSE(s.damage);
    EXPECT_EQ(s.names.consoleCount, 300);
    EXPECT_EQ(s.names.console.size(), NameFindings::kKept);
    EXPECT_EQ(s.names.unsafeCount, 1);
    const QString refusal = *runRefusal(s.names, true, texts());
    EXPECT_TRUE(refusal.contains(QStringLiteral("(300)")));
    EXPECT_TRUE(refusal.contains(QStringLiteral("sub/bad:4 ")));
    EXPECT_FALSE(refusal.contains(QStringLiteral("sub/bad:5 ")))
        << "only the first few are listed: " << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QStringLiteral("...")));
    EXPECT_TRUE(refusal.contains(QStringLiteral("sub/.. (not usable as a file name)")));
}

// Every order a table can yield: ascending (no index), broken early or late, descending,
// and enough names that the index must grow while it is in use.
TEST(FolderNamesTwins, FoundInAnyOrder)
{
    auto numbered = [](int from, int to, int step) {
        std::vector<std::string> out;
        for (int i = from; i != to; i += step)
            out.push_back("n" + std::to_string(1000 + i));
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string last; // added after them
        FolderNames::Seen want;
        std::string first; // for a case twin
    };
    const std::vector<Case> cases = {
        {"ascending, then a new one", numbered(0, 300, 1), "n9999", FolderNames::Seen::New, {}},
        {"ascending, then an early twin", numbered(0, 300, 1), "n1007", FolderNames::Seen::Twin, {}},
        {"ascending, then the last again", numbered(0, 300, 1), "n1299", FolderNames::Seen::Twin, {}},
        {"ascending, then a case twin", numbered(0, 300, 1), "N1150", FolderNames::Seen::CaseTwin, "n1150"},
        {"descending, then a twin", numbered(299, -1, -1), "n1000", FolderNames::Seen::Twin, {}},
        {"descending, then a new one", numbered(299, -1, -1), "n0999", FolderNames::Seen::New, {}},
        {"mixed case ascending", {"Alpha", "beta", "GAMMA", "delta"}, "Beta", FolderNames::Seen::CaseTwin, "beta"},
        {"prefix is not a twin", {"ab", "abc"}, "a", FolderNames::Seen::New, {}},
        {"empty name twice", {""}, "", FolderNames::Seen::Twin, {}},
        {"bytes past ASCII fold to themselves", {"\xE9"}, "\xC9", FolderNames::Seen::New, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FolderNames names;
        for (const std::string& n : c.names)
            ASSERT_EQ(names.add(n, nullptr), FolderNames::Seen::New) << n;
        std::string first;
        EXPECT_EQ(names.add(c.last, &first), c.want);
        EXPECT_EQ(first, c.first);
    }
}

TEST(GameFolderName, RulesAndTheEmptyName)
{
    struct Case {
        std::string name;
        bool refusedAlways;
        bool refusedOnConsole;
    };
    const std::vector<Case> cases = {
        {"Basic", false, false},
        {std::string(42, 'g'), false, false},
        {"", true, true},
        {"..", true, true},
        {"a/b", true, true},
        {"a\nb", true, true},
        {std::string(43, 'g'), false, true},
        {"Halo: CE", false, true},
        {"Caf\xC3\xA9", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gameFolderProblem(c.name, false, texts()).has_value(), c.refusedAlways);
        const auto onConsole = gameFolderProblem(c.name, true, texts());
        EXPECT_EQ(onConsole.has_value(), c.refusedOnConsole);
        if (onConsole && !c.name.empty()) {
            EXPECT_FALSE(onConsole->contains(u'\n')) << "the name is shown escaped";
        }
    }
    EXPECT_EQ(*gameFolderProblem("", true, texts()), QStringLiteral("The game folder name is empty."));
}

} // namespace
} // namespace zivu
