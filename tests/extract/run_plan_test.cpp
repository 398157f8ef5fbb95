// SPDX-License-Identifier: MIT
#include "extract/extraction_run.h"
#include "extract/run_plan.h"
#include "image/load_report.h"
#include "tests/image/table_builder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using test::ImageBuilder;

constexpr std::uint32_t kRoot = 33;

// root: a.txt, d/ (b.txt, e/ (c.txt)), z.txt; each file's bytes in a sector of its own.
ImageBuilder smallTree()
{
    ImageBuilder b(80 * 2048);
    const test::RawTable root = chainTable({file("a.txt", 5, 60), dir("d", 40), file("z.txt", 7, 63)});
    b.descriptor(kRoot, root.size()).table(kRoot, root);
    b.table(40, chainTable({file("b.txt", 3000, 61), dir("e", 41)}));
    b.table(41, chainTable({file("c.txt", 1, 64)}));
    b.put(60 * 2048, "aaaaa").put(61 * 2048, QByteArray(3000, 'b')).put(63 * 2048, "zzzzzzz").put(64 * 2048, "c");
    return b;
}

class PlanTest : public ::testing::Test {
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
    // "D path", "F path size", "L path", as the run meets them.
    static std::vector<std::string> stepsOf(const RunPlan& plan)
    {
        std::vector<std::string> out;
        PlanCursor cursor(plan);
        for (std::size_t i = 0; i < plan.stepCount(); ++i) {
            const WalkEntry& e = cursor.entryOf(i);
            switch (plan.step(i).kind) {
            case StepKind::EnterFolder:
                out.push_back("D " + e.path);
                break;
            case StepKind::File:
                out.push_back("F " + e.path + " " + std::to_string(e.entry.fileSize));
                break;
            case StepKind::LeaveFolder:
                out.push_back("L " + e.path);
                break;
            }
        }
        return out;
    }
    QTemporaryDir dir_;
    int count_ = 0;
};

using Steps = std::vector<std::string>;

TEST_F(PlanTest, StepsComeInTheWalksOrderWithTheFilesWhereTheirDataIs)
{
    const LoadedImage image = load(smallTree());
    RunPlan plan;
    ASSERT_EQ(plan.make(image, RunSelection{}, MessageTable::builtIn()), RunPlan::Made::Complete);
    EXPECT_EQ(stepsOf(plan),
              (Steps{"F a.txt 5", "D d", "F d/b.txt 3000", "D d/e", "F d/e/c.txt 1", "L d/e", "L d", "F z.txt 7"}));
    EXPECT_EQ(plan.fileTotal(), 4u);
    EXPECT_EQ(plan.folderTotal(), 2u);
    EXPECT_EQ(plan.byteTotal(), 5u + 3000 + 1 + 7);
    // The copy-ahead list is the plan's files, in step order.
    ASSERT_EQ(plan.fileCount(), 4u);
    const std::uint32_t sectors[] = {60, 61, 64, 63};
    for (std::size_t i = 0; i < plan.fileCount(); ++i) {
        EXPECT_EQ(plan.fileAt(i).pos, image.offsetOf(sectors[i])) << i;
    }
    EXPECT_EQ(plan.fileAt(1).size, 3000u);
}

TEST_F(PlanTest, TheSelectionLeavesOutRefusedFoldersWithEverythingBelow)
{
    const LoadedImage image = load(smallTree());
    struct Case {
        const char* refused; // the one path the selection refuses
        Steps steps;
        std::uint64_t bytes;
    } cases[] = {
        {"d", {"F a.txt 5", "F z.txt 7"}, 12},
        {"d/e", {"F a.txt 5", "D d", "F d/b.txt 3000", "L d", "F z.txt 7"}, 3012},
        {"d/b.txt", {"F a.txt 5", "D d", "D d/e", "F d/e/c.txt 1", "L d/e", "L d", "F z.txt 7"}, 13},
        {"a.txt", {"D d", "F d/b.txt 3000", "D d/e", "F d/e/c.txt 1", "L d/e", "L d", "F z.txt 7"}, 3008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        RunSelection selection;
        selection.accepts = [&](const std::string& path, bool) { return path != c.refused; };
        RunPlan plan;
        ASSERT_EQ(plan.make(image, selection, MessageTable::builtIn()), RunPlan::Made::Complete);
        EXPECT_EQ(stepsOf(plan), c.steps);
        EXPECT_EQ(plan.byteTotal(), c.bytes);
    }
}

TEST_F(PlanTest, AStopWhileThePlanIsMadeEndsItAtOnce)
{
    const LoadedImage image = load(smallTree());
    int asked = 0;
    RunPlan plan;
    EXPECT_EQ(plan.make(image, RunSelection{}, MessageTable::builtIn(), [&] { return ++asked == 3; }),
              RunPlan::Made::Stopped);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(plan.fileTotal(), 1u) << "a.txt, then d: no step past the stop";
}

// Names are read again from their records when their step comes, never kept: a plan of long
// names takes what one of short names takes, and gives the names back whole.
TEST_F(PlanTest, KeepsNoCopyOfTheNames)
{
    std::size_t footprint[2] = {};
    for (const int length : {1, 42}) {
        std::vector<test::RawEntry> entries;
        for (int i = 0; i < 40; ++i)
            entries.push_back(
                file(std::string(static_cast<std::size_t>(length - 1), 'n') + char('A' + i % 26) + (i >= 26 ? "x" : ""),
                     0, 0));
        ImageBuilder b(80 * 2048);
        const test::RawTable root = chainTable(entries, 4096);
        b.descriptor(kRoot, root.size()).table(kRoot, root);
        RunPlan plan;
        ASSERT_EQ(plan.make(load(b), RunSelection{}, MessageTable::builtIn()), RunPlan::Made::Complete);
        ASSERT_EQ(plan.stepCount(), entries.size());
        const std::vector<std::string> steps = stepsOf(plan);
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(steps[i], "F " + entries[i].name + " 0");
        footprint[length == 1 ? 0 : 1] = plan.footprint();
    }
    EXPECT_EQ(footprint[0], footprint[1]);
}

// Answers like a Local run with nothing checked; keeps what happened.
class Events : public RunObserver {
public:
    Mode mode() override { return Mode::Local; }
    bool abortRequested() override { return false; }
    bool renameRequested() override { return false; }
    QString renameText() override { return {}; }
    void event(const RunEvent& e) override { kinds.push_back(e.kind); }
    bool acknowledge(const RunEvent&) override
    {
        acknowledged = true;
        return true;
    }
    bool saw(RunEvent::Kind k) const { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }
    std::vector<RunEvent::Kind> kinds;
    bool acknowledged = false;
};

// The damage sits after files the run could have written already: the plan refuses the
// tree before the first of them.
TEST_F(PlanTest, ADamagedTreeIsRefusedBeforeAnyFileIsWritten)
{
    struct Case {
        const char* name;
        std::function<void(ImageBuilder&)> damage;
        const char* says;
        const char* where;
    } cases[] = {
        {"TwinNames",
         [](ImageBuilder& b) {
             b.table(41, chainTable({file("c.txt", 1, 64), file("c.txt", 1, 64)}));
         },
         "a name occurs twice in one folder", "d/e/c.txt"},
        {"TableBeyondTheEnd",
         [](ImageBuilder& b) {
             b.table(41, chainTable({file("c.txt", 1, 64), dir("far", 5000)}));
         },
         "a directory table lies beyond the end of the image", "d/e/far"},
        {"TableWalkedBefore",
         [](ImageBuilder& b) {
             b.table(41, chainTable({file("c.txt", 1, 64), dir("loop", 40)}));
         },
         "already on the path", "d/e/loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder b = smallTree();
        c.damage(b);
        const LoadedImage image = load(b);
        QTemporaryDir out;
        Events events;
        ExtractionRun run(image, 0, out.path(), ConsoleSettings{}, events, MessageTable::builtIn());
        try {
            run.run();
            ADD_FAILURE() << "a damaged tree must be refused";
        } catch (const DamagedImageError& e) {
            EXPECT_TRUE(e.text().contains(c.says)) << e.text().toStdString();
            EXPECT_EQ(e.path(), c.where);
        }
        EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                  QStringList())
            << "nothing written";
        EXPECT_FALSE(events.saw(RunEvent::Kind::FolderEntered));
        EXPECT_FALSE(events.saw(RunEvent::Kind::FileStarted));
        EXPECT_FALSE(events.acknowledged) << "no ending reported after the failure";
    }
}

} // namespace
} // namespace zivu
