// SPDX-License-Identifier: MIT
#pragma once

#include "extract/run_observer.h"
#include "text/message_table.h"

#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <string>

namespace zivu {

// What the window shows of a run and what it answers: its panels, labels, bars and boxes.
// Called on the run's thread.
class WindowRunEffects {
public:
    virtual ~WindowRunEffects() = default;

    // --- asked, at the moment the run needs them
    virtual int extractionMode() = 0; // the radio button: 0 Local, 1 Vexlo, anything else none
    virtual bool abortRequested() = 0;
    virtual bool renameRequested() = 0; // the rename box is checked
    virtual QString renameText() = 0;
    virtual bool resumeExistingFolder() { return false; }

    // --- effects
    virtual void statusText(const QString& text) = 0; // panel 0, the status line
    virtual void panel1Text(const QString& text) = 0; // panel 1: connection, folder, bytes
    virtual void clockStarted() = 0;                  // elapsed label cleared, clock running
    virtual void clockStopped() = 0;
    virtual void abortEnabled() = 0; // a run has started
    // The run's plan is made: bars 1 and 3 go to the KB of what it takes.
    virtual void runTotal(std::uint64_t totalKb) { (void)totalKb; }
    // ProgressBar1 gains one copied file's whole KB.
    virtual void extractionProgress(std::uint64_t fileKb) = 0;
    // Upload of the current file: begin (bar 2 maximum), running count, end (bar 3 gains
    // bar 2's maximum, bar 2 back to 0). speedText is empty when the label stays as it is.
    virtual void workBegin(std::uint64_t fileKb) = 0;
    virtual void work(std::uint64_t countKb, const QString& panelText, const QString& speedText) = 0;
    virtual void workEnd() = 0;
    // A file the console holds already: bar 3 gains its whole KB, as if it had gone up.
    virtual void uploadSkipped(std::uint64_t fileKb) { (void)fileKb; }
    virtual void speedCleared() = 0; // AvSpeedLabel emptied
    // Bar positions back to 0 (each flag says which bar).
    virtual void barsReset(bool bar1, bool bar2, bool bar3) = 0;
    // The run is about to reach the console: its waits are the console's.
    virtual void consoleContacted() {}
    // The run made the local folder at path ("/"-joined from the image's root), or starts
    // the local copy of the file at path; told before the file's copy is made.
    virtual void localFolderMade(const std::string& path) { (void)path; }
    virtual void localFileStarting(const std::string& path) { (void)path; }
    // An information box with one OK; the run waits for it. False when it was closed
    // without OK (the window is closing, say).
    virtual bool informationBox(const QString& text) = 0;
};

// The run's events turned into the window's effects, in the order and with the texts the
// window has always shown.
class WindowRunView : public RunObserver {
public:
    WindowRunView(WindowRunEffects& effects, const MessageTable& messages) : fx_(effects), msg_(messages) {}

    static Mode modeOf(int button);

    Mode mode() override { return modeOf(fx_.extractionMode()); }
    bool abortRequested() override { return fx_.abortRequested(); }
    bool renameRequested() override { return fx_.renameRequested(); }
    QString renameText() override { return fx_.renameText(); }
    bool resumeExistingFolder() override { return fx_.resumeExistingFolder(); }

    void event(const RunEvent& e) override;
    bool acknowledge(const RunEvent& ending) override;

private:
    void uploadEvent(const RunEvent& e);

    WindowRunEffects& fx_;
    const MessageTable& msg_;
    double speed_ = 0; // KB/s of the current upload, kept while no time has passed
};

} // namespace zivu
