// SPDX-License-Identifier: MIT
// The run's side of the console: login, the game folder it changes into, and what a resume
// finds there already.
#include "extract/run_steps.h"

namespace zivu {

void ExtractionRun::Impl::prepareConsole()
{
    report(RunEvent::Kind::Connecting);
    FtpLogin login;
    login.host = console.host;
    login.port = console.port;
    login.user = console.user;
    login.password = console.password;
    login.connectTimeoutMs = console.connectTimeoutMs;
    login.replyTimeoutMs = console.replyTimeoutMs;
    login.passive = console.passive;
    ftp.setDialogueWatch(console.dialogue);
    ftp.connectAndLogin(login);
    if (!ftp.isConnected())
        return;
    report(RunEvent::Kind::Connected);
    ftp.changeDir(console.partition);
    enterGameFolder();
    RunEvent in = RunEvent::of(RunEvent::Kind::InGameFolder);
    in.text = ftp.shownReplyText(ftp.printWorkingDir(), 257);
    obs.event(in);
}

// FTP has no reply that means "exists": a refused MKD followed by a CWD into the folder
// that works is taken as the folder being there. Unless a resume was asked for (or the
// observer says yes now) that ends the run with the MKD's error, as without a resume.
void ExtractionRun::Impl::enterGameFolder()
{
    try {
        ftp.makeDir(console.gameDir);
    } catch (const FtpError& refused) {
        if (refused.failure() != FtpFailure::Refused || !ftp.isConnected() || !resume.enterExistingGameFolder(console.gameDir))
            throw;
        if (!console.resume && !obs.resumeExistingFolder())
            throw;
        resume.begin(true);
        return;
    }
    ftp.changeDir(console.gameDir);
    if (console.resume)
        resume.begin(false);
}

bool ExtractionRun::Impl::resumeFile(std::size_t index, const WalkEntry& e)
{
    const QByteArray name = nameBytes(e);
    const std::uint64_t size = e.entry.fileSize;
    check.settle(); // the last file's SIZE answer counts before this one
    // A title to write makes a file of the same size that may differ: it goes again.
    const bool retitled = isDefaultXbeName(e.entry.name) && obs.renameRequested() && !obs.renameText().isEmpty();
    const ResumeSteps::FileChoice choice = resume.fileChoice(name, size);
    if (choice.action == ResumeSteps::FileAction::Skip && !retitled) {
        fileSkipped(index, e);
        return true;
    }
    if (choice.action == ResumeSteps::FileAction::Replace) {
        RunEvent ev = RunEvent::of(RunEvent::Kind::FileResent);
        ev.name = e.entry.name;
        ev.path = e.path;
        ev.size = size;
        ev.done = *choice.held;
        obs.event(ev);
        ftp.deleteFile(name);
    }
    return false;
}

void ExtractionRun::Impl::fileSkipped(std::size_t index, const WalkEntry& e)
{
    tally.skipped(e.entry.fileSize);
    if (prefetch.hasPlan())
        prefetch.skip(index);
    RunEvent ev = RunEvent::of(RunEvent::Kind::FileSkipped);
    ev.name = e.entry.name;
    ev.path = e.path;
    ev.size = e.entry.fileSize;
    ev.runDone = tally.there();
    ev.runTotal = totalBytes;
    obs.event(ev);
}

} // namespace zivu
