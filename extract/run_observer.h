// SPDX-License-Identifier: MIT
#pragma once

#include "extract/run_event.h"

#include <QString>

namespace zivu {

// What a run asks while it runs, and where its events go. Called on the run's thread: a
// window answers from thread-safe copies of its widgets' state and queues its effects.
class RunObserver {
public:
    virtual ~RunObserver() = default;

    // --- asked, at the moment the run needs them
    virtual Mode mode() = 0;
    virtual bool abortRequested() = 0;
    virtual bool renameRequested() = 0; // the rename box is checked
    virtual QString renameText() = 0;
    // The game folder exists on the console and no resume was asked for: may the run send
    // only what it lacks? No ends the run as a refused MKD does.
    virtual bool resumeExistingFolder() { return false; }

    // --- what happened
    virtual void event(const RunEvent& e) = 0;
    // The run's ending (kind Ended), which the user may have to confirm; the run waits.
    // False when it was closed without being confirmed (the window is closing, say).
    virtual bool acknowledge(const RunEvent& ending) = 0;
};

} // namespace zivu
