// SPDX-License-Identifier: MIT
#include "app/run_view.h"

#include "extract/run_texts.h"
#include "text/progress_text.h"

#include <QLocale>

namespace zivu {

Mode WindowRunView::modeOf(int button)
{
    switch (button) {
    case 0:
        return Mode::Local;
    case 1:
        return Mode::Vexlo;
    default:
        return Mode::None;
    }
}

void WindowRunView::event(const RunEvent& e)
{
    using K = RunEvent::Kind;
    switch (e.kind) {
    case K::Started:
        speed_ = 0;
        fx_.clockStarted();
        fx_.abortEnabled();
        break;
    case K::Connecting:
        fx_.consoleContacted();
        fx_.statusText(runStatusText(e, msg_));
        break;
    case K::Connected:
        fx_.panel1Text(msg_.MessageText("Str25"));
        fx_.statusText(msg_.MessageText("Str27"));
        break;
    case K::InGameFolder:
        fx_.panel1Text(runStatusText(e, msg_));
        break;
    case K::Planned:
        fx_.runTotal(e.runTotal / 1024);
        break;
    case K::FolderEntered:
        if (e.made)
            fx_.localFolderMade(e.path);
        if (e.made)
            fx_.statusText(runStatusText(e, msg_));
        break;
    case K::FileStarted:
        fx_.localFileStarting(e.path);
        fx_.statusText(runStatusText(e, msg_));
        break;
    case K::TitleNotWritten:
        fx_.statusText(runStatusText(e, msg_));
        break;
    case K::FileDone:
        fx_.extractionProgress(e.size / 1024);
        break;
    case K::UploadStarted:
    case K::Progress:
    case K::UploadEnded:
        uploadEvent(e);
        break;
    case K::Finishing:
        fx_.clockStopped();
        break;
    case K::Closed:
        fx_.barsReset(true, false, true);
        break;
    case K::FileSkipped:
        fx_.statusText(runStatusText(e, msg_));
        fx_.extractionProgress(e.size / 1024);
        fx_.uploadSkipped(e.size / 1024);
        break;
    case K::FileResent:
        fx_.statusText(runStatusText(e, msg_));
        break;
    case K::Copying: // the window's bar 1 moves by whole files
    case K::BytesConfirmed:
    case K::Ended:
        break;
    }
}

// Bar 2 and the speed follow the current file's upload.
void WindowRunView::uploadEvent(const RunEvent& e)
{
    using K = RunEvent::Kind;
    if (e.kind == K::UploadStarted) {
        fx_.workBegin(e.size / 1024);
    } else if (e.kind == K::Progress) {
        const double seconds = static_cast<double>(e.elapsedMs) / 1000.0;
        if (seconds > 0)
            speed_ = static_cast<double>(e.done) / 1024.0 / seconds;
        fx_.work(e.done / 1024, uploadPanelText(e.done, e.size),
                 speedText(speed_, QLocale()) + QStringLiteral(" KBps"));
    } else if (e.kind == K::UploadEnded) {
        speed_ = 0;
        fx_.workEnd();
    }
}

bool WindowRunView::acknowledge(const RunEvent& ending)
{
    switch (ending.outcome) {
    case RunOutcome::Extracted: {
        const bool ok = fx_.informationBox(endingBoxText(ending, msg_));
        fx_.statusText(endingStatusText(ending, msg_));
        return ok;
    }
    case RunOutcome::Uploaded:
    case RunOutcome::UploadedUnconfirmed:
        fx_.panel1Text(msg_.MessageText("Str33"));
        fx_.statusText(endingStatusText(ending, msg_));
        fx_.speedCleared();
        return fx_.informationBox(endingBoxText(ending, msg_));
    case RunOutcome::Incomplete:
        fx_.statusText(endingStatusText(ending, msg_));
        return true;
    case RunOutcome::NoMode:
        return true;
    case RunOutcome::Aborted:
        fx_.statusText(endingStatusText(ending, msg_));
        fx_.panel1Text(endingStatusText(ending, msg_));
        fx_.barsReset(true, true, true);
        fx_.speedCleared();
        fx_.clockStopped();
        return fx_.informationBox(endingBoxText(ending, msg_));
    }
    return true;
}

} // namespace zivu
