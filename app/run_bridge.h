// SPDX-License-Identifier: MIT
#pragma once

#include "app/run_view.h"

#include <QMutex>
#include <QString>
#include <QWaitCondition>
#include <atomic>
#include <chrono>
#include <optional>

namespace zivu {

class TForm1;

// The window's side of a run on a worker thread. What the run asks is answered from
// copies of the widgets' state that the GUI thread keeps current; what it shows is queued
// to the window in order.
class RunBridge : public WindowRunEffects {
public:
    explicit RunBridge(TForm1& window) : window_(window) {}

    // --- GUI thread: copies of the widgets' state
    void setMode(int mode) { mode_.store(mode); }
    void setAbort(bool abort) { abort_.store(abort); }
    bool abortSet() const { return abort_.load(); }
    void setRename(bool on) { rename_.store(on); }
    void setRenameText(const QString& text);
    // The window is closing: boxes answer false at once and no new one is shown.
    void setClosing();
    bool closing() const { return closing_.load(); }
    // Called by the window once a box the run waits for is closed.
    void answerBox(bool ok);
    // A new run starts: forget the last run's throttle state.
    void reset();

    // --- WindowRunEffects, on the run's thread
    int extractionMode() override { return mode_.load(); }
    bool abortRequested() override { return abort_.load(); }
    bool renameRequested() override { return rename_.load(); }
    QString renameText() override;

    void statusText(const QString& text) override;
    void panel1Text(const QString& text) override;
    void clockStarted() override;
    void clockStopped() override;
    void abortEnabled() override;
    void extractionProgress(std::uint64_t fileKb) override;
    void workBegin(std::uint64_t fileKb) override;
    void work(std::uint64_t countKb, const QString& panelText, const QString& speedText) override;
    void workEnd() override;
    void speedCleared() override;
    void barsReset(bool bar1, bool bar2, bool bar3) override;
    bool informationBox(const QString& text) override;
    bool resumeExistingFolder() override;

private:
    struct WorkFigures {
        std::uint64_t countKb = 0;
        QString panel;
        QString speed;
    };
    // Shows a box through show (on the GUI thread) and waits for its answer.
    template <typename Show>
    bool waitForBox(Show show);
    void postWork(const WorkFigures& w);
    void flushWork();

    TForm1& window_;
    std::atomic<int> mode_{-1};
    std::atomic<bool> abort_{false};
    std::atomic<bool> rename_{false};
    std::atomic<bool> closing_{false};
    QMutex textMutex_;
    QString renameText_;

    QMutex boxMutex_;
    QWaitCondition boxDone_;
    bool boxWaiting_ = false;
    bool boxAnswered_ = false;
    bool boxOk_ = false;

    // Run thread only: work events come in bursts, so the window sees at most one every
    // kWorkInterval and always the last one before the upload ends.
    static constexpr std::chrono::milliseconds kWorkInterval{50};
    std::optional<std::chrono::steady_clock::time_point> lastWorkPost_;
    std::optional<WorkFigures> heldWork_;
};

} // namespace zivu
