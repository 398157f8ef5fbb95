// SPDX-License-Identifier: MIT
// What refuses a run before it starts, in the one order both front ends show.
#include "extract/run_preflight.h"
#include "image/load_report.h"
#include "tests/image/table_builder.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using Field = RunRefusal::Field;

class RunPreflight : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        constexpr std::uint32_t kRoot = 33;
        test::ImageBuilder b(80 * 2048);
        const test::RawTable root = chainTable({file("a.txt", 5, 60), dir("d", 40)});
        b.descriptor(kRoot, root.size()).table(kRoot, root);
        b.table(40, chainTable({file("b.txt", 3, 61)}));
        const QString path = tmp_.filePath(QStringLiteral("t.iso"));
        b.writeTo(path);
        const LoadReport r = loadImage(path, MessageTable::builtIn());
        ASSERT_TRUE(r.image);
        image_ = *r.image;
        consoleOnly_.add({"A:B", NameProblem::BadCharacter, {}});
        unsafe_.add({"..", NameProblem::Unsafe, {}});
    }

    QTemporaryDir tmp_;
    LoadedImage image_;
    NameFindings clean_, consoleOnly_, unsafe_;
};

TEST_F(RunPreflight, RefusalsComeInOneOrderWithTheirKinds)
{
    // With "/" and the game folder, d/b.txt passes the console's 240 characters.
    const QByteArray longPartition = '/' + QByteArray(230, 'p');
    struct Case {
        const char* what;
        bool withImage;
        const NameFindings* names;
        Mode mode;
        QByteArray partition;
        std::optional<QByteArray> gameDir;
        bool consoleRules;
        std::optional<QString> title;
        QStringList only;
        std::vector<Field> fields;
        std::vector<ErrorKind> kinds;
    };
    const QString title41(41, u't');
    const std::vector<Case> cases = {
        {"a clean local run", true, &clean_, Mode::Local, {}, {}, true, QStringLiteral("Halo"), {}, {}, {}},
        {"a clean upload", true, &clean_, Mode::Vexlo, "/E/Games", QByteArray("Halo"), true, {}, {}, {}, {}},
        {"console names do not stop a local run", true, &consoleOnly_, Mode::Local, {}, {}, true, {}, {}, {}, {}},
        {"unsafe names stop any run",
         true,
         &unsafe_,
         Mode::Local,
         {},
         {},
         true,
         {},
         {},
         {Field::ImageNames},
         {ErrorKind::NameRefused}},
        {"console names stop an upload",
         true,
         &consoleOnly_,
         Mode::Vexlo,
         "/E",
         QByteArray("G"),
         true,
         {},
         {},
         {Field::ImageNames},
         {ErrorKind::NameRefused}},
        {"not with the console's rules off",
         true,
         &consoleOnly_,
         Mode::Vexlo,
         longPartition,
         QByteArray("G"),
         false,
         {},
         {},
         {},
         {}},
        {"every refusal, in order",
         true,
         &consoleOnly_,
         Mode::Vexlo,
         longPartition,
         QByteArray("bad:name"),
         true,
         QString(),
         {QStringLiteral("nope")},
         {Field::Title, Field::GameFolder, Field::ImageNames, Field::Picks},
         {ErrorKind::Usage, ErrorKind::NameRefused, ErrorKind::NameRefused, ErrorKind::Usage}},
        {"an empty game folder; the path waits for a good one",
         true,
         &clean_,
         Mode::Vexlo,
         longPartition,
         QByteArray(),
         true,
         {},
         {},
         {Field::GameFolder},
         {ErrorKind::NameRefused}},
        {"a path too long for the console",
         true,
         &clean_,
         Mode::Vexlo,
         longPartition,
         QByteArray("G"),
         true,
         {},
         {},
         {Field::ConsolePath},
         {ErrorKind::TooLarge}},
        {"a game folder not known yet has no path",
         true,
         &clean_,
         Mode::Vexlo,
         longPartition,
         std::nullopt,
         true,
         {},
         {},
         {},
         {}},
        {"a local run has no game folder",
         true,
         &clean_,
         Mode::Local,
         longPartition,
         QByteArray(),
         true,
         {},
         {},
         {},
         {}},
        {"picks inside the image", true, &clean_, Mode::Local, {}, {}, true, {}, {QStringLiteral("D/B.TXT")}, {}, {}},
        {"before the image: only what needs none",
         false,
         nullptr,
         Mode::Vexlo,
         longPartition,
         QByteArray("G"),
         true,
         title41,
         {QStringLiteral("nope")},
         {Field::Title},
         {ErrorKind::TooLarge}},
        {"a control character in the title",
         false,
         nullptr,
         Mode::Local,
         {},
         {},
         true,
         QStringLiteral("a\tb"),
         {},
         {Field::Title},
         {ErrorKind::Usage}},
        {"a title of 40 units", false, nullptr, Mode::Local, {}, {}, true, QString(40, u't'), {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRequest r;
        if (c.withImage)
            r.image = &image_;
        r.names = c.names;
        r.mode = c.mode;
        r.partition = c.partition;
        r.gameDir = c.gameDir;
        r.consoleRules = c.consoleRules;
        r.title = c.title;
        r.picks.only = c.only;
        const std::vector<RunRefusal> got = runRefusals(r, MessageTable::builtIn());
        std::vector<Field> fields;
        std::vector<ErrorKind> kinds;
        for (const RunRefusal& g : got) {
            fields.push_back(g.field);
            kinds.push_back(g.error.kind());
            EXPECT_FALSE(g.error.text().isEmpty());
        }
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST_F(RunPreflight, RefusalsSayWhatIsWrongFromTheTable)
{
    RunRequest r;
    r.image = &image_;
    r.names = &clean_;
    r.title = QStringLiteral("a\x01");
    r.picks.only = {QStringLiteral("d/none")};
    const std::vector<RunRefusal> got = runRefusals(r, MessageTable::builtIn());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].error.key(), QStringLiteral("Str312"));
    EXPECT_EQ(got[0].error.args(), QStringList{QStringLiteral("U+0001")});
    EXPECT_EQ(got[1].error.key(), QStringLiteral("Str586"));
    EXPECT_EQ(got[1].error.text(), QStringLiteral("--only d/none: no such file or folder in the image"));
}

} // namespace
} // namespace zivu
