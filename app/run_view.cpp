// SPDX-License-Identifier: MIT
#include "app/run_view.h"

#include "image/names.h"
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
        fx_.statusText(QStringLiteral("Connecting to Xbox..."));
        break;
    case K::Connected:
        fx_.panel1Text(msg_.MessageText("Str25"));
        fx_.statusText(msg_.MessageText("Str27"));
        break;
    case K::InGameFolder:
        fx_.panel1Text(QStringLiteral("PWD: ") + e.text);
        break;
    case K::FolderEntered:
        if (e.made)
            fx_.localFolderMade(e.path);
        if (e.made)
            fx_.statusText(msg_.MessageText("Str3") + u' ' + showName(e.name) + QStringLiteral("..."));
        break;
    case K::FileStarted:
        fx_.localFileStarting(e.path);
        fx_.statusText(msg_.MessageText("Str5") + u' ' + showName(e.name) + QStringLiteral(" (") +
                       QString::number(e.size) + QStringLiteral(") bytes..."));
        break;
    case K::TitleNotWritten:
        fx_.statusText(msg_.format(titleNotWrittenKey(e), {e.text}));
        break;
    case K::FileDone:
        fx_.extractionProgress(e.size / 1024);
        break;
    case K::UploadStarted:
        fx_.workBegin(e.size / 1024);
        break;
    case K::Progress: {
        const double seconds = static_cast<double>(e.elapsedMs) / 1000.0;
        if (seconds > 0)
            speed_ = static_cast<double>(e.done) / 1024.0 / seconds;
        fx_.work(e.done / 1024, uploadPanelText(e.done, e.size),
                 speedText(speed_, QLocale()) + QStringLiteral(" KBps"));
        break;
    }
    case K::UploadEnded:
        speed_ = 0;
        fx_.workEnd();
        break;
    case K::Finishing:
        fx_.clockStopped();
        break;
    case K::Closed:
        fx_.barsReset(true, false, true);
        break;
    case K::FileSkipped:
        fx_.statusText(msg_.format("Str161", {showName(e.name), QString::number(e.size)}));
        fx_.extractionProgress(e.size / 1024);
        fx_.uploadSkipped(e.size / 1024);
        break;
    case K::FileResent:
        fx_.statusText(msg_.format("Str162", {showName(e.path), QString::number(e.done), QString::number(e.size)}));
        break;
    case K::Copying: // the window's bar 1 moves by whole files
    case K::BytesConfirmed:
    case K::Ended:
        break;
    }
}

bool WindowRunView::acknowledge(const RunEvent& ending)
{
    switch (ending.outcome) {
    case RunOutcome::Extracted: {
        const bool ok = fx_.informationBox(msg_.MessageText("Str31"));
        fx_.statusText(msg_.MessageText("Str32"));
        return ok;
    }
    case RunOutcome::Uploaded:
    case RunOutcome::UploadedUnconfirmed: {
        // No success text for sizes the console could not confirm.
        const bool confirmed = ending.outcome == RunOutcome::Uploaded;
        const QString unconfirmed = msg_.format("Str111", {QString::number(ending.unconfirmed)});
        QString status = confirmed ? msg_.MessageText("Str34") : unconfirmed;
        QString box = confirmed ? msg_.MessageText("Str38") : unconfirmed;
        if (ending.resumed) {
            const QString figures = msg_.format(
                "Str163", {QString::number(ending.filesSkipped), QString::number(ending.bytesSkipped),
                           QString::number(ending.filesSent), QString::number(ending.bytesSent)});
            status += u' ' + figures;
            box += u'\n' + figures;
        }
        fx_.panel1Text(msg_.MessageText("Str33"));
        fx_.statusText(status);
        fx_.speedCleared();
        return fx_.informationBox(box);
    }
    case RunOutcome::Incomplete:
        fx_.statusText(msg_.format("Str104", {QString::number(ending.missing)}));
        return true;
    case RunOutcome::NoMode:
        return true;
    case RunOutcome::Aborted:
        fx_.statusText(msg_.MessageText("Str41"));
        fx_.panel1Text(msg_.MessageText("Str41"));
        fx_.barsReset(true, true, true);
        fx_.speedCleared();
        fx_.clockStopped();
        return fx_.informationBox(msg_.MessageText("Str6") + u'\n' + msg_.MessageText("Str7"));
    }
    return true;
}

} // namespace zivu
