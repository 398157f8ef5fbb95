// SPDX-License-Identifier: MIT
#pragma once

#include "app/run_view.h"

#include <QMutex>
#include <QString>
#include <QWaitCondition>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
    // A new run starts, writing into outputDir: forget the last run's state.
    void reset(const QByteArray& outputDir);
    // The run has reached out to the console, so it may be waiting for it.
    bool reachedConsole() const { return consoleContacted_.load(); }
    // An upload is on and its count rose lately: it goes on to its end after an Abort.
    bool transferMoving() const;
    // What the last run made locally and may have left: the folders it made (outermost
    // first) and the file it was on, when nothing was at that name before. Once it ended.
    struct Leftovers {
        std::vector<QByteArray> folders;
        QByteArray file;
    };
    Leftovers leftovers();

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
    void runTotal(std::uint64_t totalKb) override;
    void extractionProgress(std::uint64_t fileKb) override;
    void workBegin(std::uint64_t fileKb) override;
    void work(std::uint64_t countKb, const QString& panelText, const QString& speedText) override;
    void workEnd() override;
    void uploadSkipped(std::uint64_t fileKb) override;
    void speedCleared() override;
    void barsReset(bool bar1, bool bar2, bool bar3) override;
    void consoleContacted() override { consoleContacted_.store(true); }
    void localFolderMade(const std::string& path) override;
    void localFileStarting(const std::string& path) override;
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
    std::atomic<bool> consoleContacted_{false};
    std::atomic<bool> uploading_{false};
    std::atomic<std::int64_t> lastCountMs_{0}; // steady clock
    QMutex madeMutex_;
    QByteArray outputDir_;
    Leftovers made_;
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
