// SPDX-License-Identifier: MIT
// The window's view of a run's events: what each event and each ending tells its widgets.
#include "app/run_view.h"
#include "extract/run_event.h"
#include "text/message_table.h"

#include <QString>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace zivu {
namespace {

// What the window's widgets would be told, one line each.
class EffectLog : public WindowRunEffects {
public:
    std::vector<QString> log;
    int extractionMode() override { return 1; }
    bool abortRequested() override { return false; }
    bool renameRequested() override { return false; }
    QString renameText() override { return {}; }
    void statusText(const QString& t) override { log.push_back("status:" + t); }
    void panel1Text(const QString& t) override { log.push_back("panel1:" + t); }
    void clockStarted() override { log.push_back("clock:start"); }
    void clockStopped() override { log.push_back("clock:stop"); }
    void abortEnabled() override { log.push_back("abort:on"); }
    void extractionProgress(std::uint64_t kb) override { log.push_back(QStringLiteral("bar1:+%1").arg(kb)); }
    void workBegin(std::uint64_t kb) override { log.push_back(QStringLiteral("begin:%1").arg(kb)); }
    void work(std::uint64_t kb, const QString& panel, const QString& speed) override
    {
        log.push_back(QStringLiteral("work:%1|%2|%3").arg(kb).arg(panel, speed));
    }
    void workEnd() override { log.push_back("end"); }
    void speedCleared() override { log.push_back("speed:clear"); }
    void barsReset(bool a, bool b, bool c) override
    {
        log.push_back(QStringLiteral("bars:%1%2%3").arg(a).arg(b).arg(c));
    }
    bool informationBox(const QString& t) override
    {
        log.push_back("box:" + t);
        return false;
    }
};

RunEvent progress(std::uint64_t done, std::uint64_t size, std::int64_t ms)
{
    RunEvent e = RunEvent::of(RunEvent::Kind::Progress);
    e.done = done;
    e.size = size;
    e.elapsedMs = ms;
    return e;
}

// The speed is the file's bytes over its time so far; with no time passed the last speed
// stays, and a new file starts again from none.
TEST(WindowRunView, UploadFiguresAreTheWindowsPanelAndSpeedTexts)
{
    EffectLog fx;
    WindowRunView view(fx, MessageTable::builtIn());
    RunEvent begin = RunEvent::of(RunEvent::Kind::UploadStarted);
    begin.size = 8192;
    view.event(RunEvent::of(RunEvent::Kind::Started));
    view.event(begin);
    view.event(progress(0, 8192, 0));
    view.event(progress(4096, 8192, 2000));
    view.event(progress(6144, 8192, 2000));
    view.event(RunEvent::of(RunEvent::Kind::UploadEnded));
    view.event(begin);
    view.event(progress(1024, 8192, 0));
    EXPECT_EQ(fx.log, (std::vector<QString>{"clock:start", "abort:on", "begin:8", "work:0|0Kb / 8Kb| KBps",
                                            "work:4|4Kb / 8Kb|2 KBps", "work:6|6Kb / 8Kb|3 KBps", "end", "begin:8",
                                            "work:1|1Kb / 8Kb| KBps"}));
}

TEST(WindowRunView, EachEndingShowsItsTextsInTheWindowsOrder)
{
    struct Case {
        RunOutcome outcome;
        std::vector<QString> log;
        bool answer; // what the run is told
    } cases[] = {
        {RunOutcome::Extracted, {"box:zIVU image extracted!", "status:Done!"}, false},
        {RunOutcome::Uploaded,
         {"panel1:Disconnected...", "status:zIVU image uploaded.", "speed:clear", "box:zIVU image VexloRED!"},
         false},
        {RunOutcome::UploadedUnconfirmed,
         {"panel1:Disconnected...",
          "status:zIVU image uploaded, but the console gave no way to confirm the sizes of 3 files.", "speed:clear",
          "box:zIVU image uploaded, but the console gave no way to confirm the sizes of 3 files."},
         false},
        {RunOutcome::Incomplete, {"status:Not sent to the console: 77 bytes of the image."}, true},
        {RunOutcome::NoMode, {}, true},
        {RunOutcome::Aborted,
         {"status:Aborted.", "panel1:Aborted.", "bars:111", "speed:clear", "clock:stop",
          "box:Extraction aborted by the user.\nPress OK to start the next run from the temp folder again."},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        EffectLog fx;
        WindowRunView view(fx, MessageTable::builtIn());
        RunEvent ending = RunEvent::of(RunEvent::Kind::Ended);
        ending.outcome = c.outcome;
        ending.unconfirmed = 3;
        ending.missing = 77;
        EXPECT_EQ(view.acknowledge(ending), c.answer) << "the box's answer, or true without a box";
        EXPECT_EQ(fx.log, c.log);
    }
}

} // namespace
} // namespace zivu
