#pragma once

#include <QString>
#include <cstdint>

namespace zivu {

// Every effect of a run a user can see leaves the engine here, and the run asks here for
// what the user may change while it runs. Called on the run's thread: a window answers
// from thread-safe copies of its widgets' state and queues the effects to its widgets.
class RunObserver {
public:
    virtual ~RunObserver() = default;

    // --- asked, at the moment the run needs them
    virtual int extractionMode() = 0;     // 0 Local, 1 Vexlo, anything else: no mode
    virtual bool abortRequested() = 0;
    virtual bool renameRequested() = 0;   // the rename box is checked
    virtual QString renameText() = 0;
    // The game folder exists on the console and no resume was asked for: may the run send
    // only what it lacks? No ends the run as a refused MKD does.
    virtual bool resumeExistingFolder() { return false; }

    // --- effects
    virtual void statusText(const QString& text) = 0;   // panel 0, the status line
    virtual void panel1Text(const QString& text) = 0;   // panel 1: connection, folder, bytes
    virtual void clockStarted() = 0;                    // elapsed label cleared, clock running
    virtual void clockStopped() = 0;
    virtual void abortEnabled() = 0;                    // a run has started
    // ProgressBar1 gains one copied file's whole KB.
    virtual void extractionProgress(std::uint64_t fileKb) = 0;
    // Inside the local copy of one file: its bytes written so far, after every slice of the
    // copy (a few MiB), so that a big file shows it moves. Cheap to call often.
    virtual void localProgress(std::uint64_t fileBytesDone, std::uint64_t fileBytes)
    {
        (void)fileBytesDone;
        (void)fileBytes;
    }
    // Upload of the current file: begin (bar 2 maximum), running count, end (bar 3 gains
    // bar 2's maximum, bar 2 back to 0). speedText is empty when the label stays as it is.
    virtual void workBegin(std::uint64_t fileKb) = 0;
    virtual void work(std::uint64_t countKb, const QString& panelText, const QString& speedText) = 0;
    virtual void workEnd() = 0;
    virtual void speedCleared() = 0;                    // AvSpeedLabel emptied
    // Bar positions back to 0 (each flag says which bar).
    virtual void barsReset(bool bar1, bool bar2, bool bar3) = 0;
    // An information box with one OK; the run waits for it. False when it was closed
    // without OK (the window is closing, say).
    virtual bool informationBox(const QString& text) = 0;
};

} // namespace zivu
