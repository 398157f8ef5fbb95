// SPDX-License-Identifier: MIT
// The run: its plan made, its steps taken in the plan's order, and its endings. The steps
// are in folder_step.cpp and file_step.cpp, the console's side in console_session.cpp.
#include "extract/extraction_run.h"

#include "extract/run_steps.h"
#include "image/directory_walk.h"

#include <QFile>
#include <QThread>
#include <utility>

namespace zivu {

void ExtractionRun::Impl::pause(int ms) const
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        checkCancelled();
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(20, ms - t.elapsed())));
    }
}

void ExtractionRun::Impl::workBegin(std::uint64_t)
{
    fileTimer.start();
    RunEvent ev = RunEvent::of(RunEvent::Kind::UploadStarted);
    ev.size = currentFileSize;
    obs.event(ev);
}

void ExtractionRun::Impl::work(std::uint64_t count)
{
    RunEvent ev = RunEvent::of(RunEvent::Kind::Progress);
    ev.done = count;
    ev.size = currentFileSize;
    ev.runDone = tally.bytesSent + count;
    ev.runTotal = totalBytes;
    ev.elapsedMs = fileTimer.elapsed();
    obs.event(ev);
}

void ExtractionRun::Impl::fillFigures(RunResult& result) const
{
    result.bytesSent = tally.bytesSent;
    result.filesSent = tally.filesSent;
    result.filesSkipped = tally.filesSkipped;
    result.bytesSkipped = tally.bytesSkipped;
}

RunEvent ExtractionRun::Impl::endingEvent() const
{
    RunEvent e = RunEvent::of(RunEvent::Kind::Ended);
    e.resumed = resume.active();
    e.filesSent = tally.filesSent;
    e.bytesSent = tally.bytesSent;
    e.filesSkipped = tally.filesSkipped;
    e.bytesSkipped = tally.bytesSkipped;
    return e;
}

RunResult ExtractionRun::Impl::endOfRun()
{
    prefetch.dropAll();
    RunResult result;
    fillFigures(result);
    RunEvent ending = endingEvent();
    const Mode mode = obs.mode();
    if (mode == Mode::Local) {
        report(RunEvent::Kind::Finishing);
        result.outcome = RunOutcome::Extracted;
    } else if (mode == Mode::Vexlo) {
        report(RunEvent::Kind::Finishing);
        endOfUpload(result, ending);
    } else {
        result.outcome = RunOutcome::NoMode;
    }
    ending.outcome = result.outcome;
    obs.acknowledge(ending);
    ftp.disconnect();
    report(RunEvent::Kind::Closed);
    return result;
}

void ExtractionRun::Impl::endOfUpload(RunResult& result, RunEvent& ending)
{
    if (ftp.isConnected())
        check.leaveFolder(); // the game folder's files
    // A skipped file's size came from the console's own listing (or SIZE).
    result.sizesConfirmed = check.confirmed() + tally.filesSkipped;
    ending.confirmed = result.sizesConfirmed;
    // What a resume found on the console is there as much as what went up.
    if (tally.there() == totalBytes && ftp.isConnected()) {
        ftp.disconnect();
        // No success for sizes the console could not confirm.
        const bool confirmed = check.unconfirmed() == 0;
        result.outcome = confirmed ? RunOutcome::Uploaded : RunOutcome::UploadedUnconfirmed;
        ending.unconfirmed = check.unconfirmed();
    } else {
        result.outcome = RunOutcome::Incomplete;
        ending.missing = tally.missingOf(totalBytes);
    }
}

RunResult ExtractionRun::Impl::abortEnding()
{
    prefetch.dropAll();
    if (ftp.isConnected())
        ftp.disconnect();
    RunResult result;
    result.outcome = RunOutcome::Aborted;
    fillFigures(result);
    RunEvent ending = endingEvent();
    ending.outcome = result.outcome;
    ending.missing = tally.missingOf(totalBytes);
    result.abortConfirmed = obs.acknowledge(ending);
    return result;
}

// Every step is taken in the plan's order; the stop check comes before each entry's step
// and before the end.
WalkOutcome ExtractionRun::Impl::runPlan()
{
    PlanCursor cursor(plan);
    for (std::size_t i = 0; i < plan.stepCount(); ++i) {
        const StepKind kind = plan.step(i).kind;
        if (kind != StepKind::LeaveFolder && stopAsked())
            return WalkOutcome::Stopped;
        const WalkEntry& e = cursor.entryOf(i);
        switch (kind) {
        case StepKind::EnterFolder:
            enterFolderStep(e);
            break;
        case StepKind::File:
            fileStep(e);
            break;
        case StepKind::LeaveFolder:
            leaveFolderStep(e);
            break;
        }
    }
    return stopAsked() ? WalkOutcome::Stopped : WalkOutcome::Finished;
}

RunResult ExtractionRun::Impl::run()
{
    localPath = outputDir;
    struct CloseFolders {
        FolderStack& folders;
        ~CloseFolders() { folders.clear(); }
    } closeFolders{folders};
    openOutputFolder();
    check.start();
    tally = RunTally{};
    resume.reset();
    fileIndex = 0;
    prefetch.dropAll();
    report(RunEvent::Kind::Started);
    try {
        if (obs.mode() == Mode::Vexlo)
            prepareConsole();
        const VolumeDescriptor v = readVolumeDescriptor(*image.file, image.partitionStart, msg);
        image.rootSector = v.rootSector;
        image.rootSize = v.rootSize;
        // A damaged tree is refused here, before the first step.
        if (plan.make(image, selection, msg, [this] { return stopAsked(); }) == RunPlan::Made::Stopped)
            return abortEnding();
        if (selection.accepts)
            totalBytes = plan.byteTotal();
        RunEvent planned = RunEvent::of(RunEvent::Kind::Planned);
        planned.count = plan.fileTotal();
        planned.runTotal = totalBytes;
        obs.event(planned);
        if (runPlan() == WalkOutcome::Stopped)
            return abortEnding();
        return endOfRun();
    } catch (...) {
        prefetch.dropAll();
        ftp.disconnect();
        throw;
    }
}

ExtractionRun::ExtractionRun(LoadedImage image, std::uint64_t totalBytes, QString outputDir, ConsoleSettings console,
                             RunObserver& observer, const MessageTable& messages)
    : ExtractionRun(std::move(image), totalBytes, QFile::encodeName(outputDir), std::move(console), observer, messages)
{}

ExtractionRun::ExtractionRun(LoadedImage image, std::uint64_t totalBytes, QByteArray nativeOutputDir,
                             ConsoleSettings console, RunObserver& observer, const MessageTable& messages)
    : impl_(std::make_unique<Impl>(std::move(image), totalBytes, std::move(nativeOutputDir), std::move(console),
                                   observer, messages))
{}

ExtractionRun::~ExtractionRun() = default;

void ExtractionRun::setSelection(RunSelection selection)
{
    impl_->selection = std::move(selection);
}

void ExtractionRun::setCopyWatch(std::function<void(std::uint64_t, std::uint64_t)> watch)
{
    impl_->copyWatch = std::move(watch);
}

RunResult ExtractionRun::run()
{
    return impl_->run();
}

// Every call is forwarded: a second cancel() cuts the cleanup of a STOR the first one cut.
void ExtractionRun::cancel()
{
    impl_->cancelled.store(true);
    impl_->ftp.cancel();
}

} // namespace zivu
