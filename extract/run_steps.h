// SPDX-License-Identifier: MIT
#pragma once

// The run's state and its steps, shared by the files that hold them: extraction_run.cpp
// (the order of the steps, the endings), console_session.cpp (login, game folder, resume),
// folder_step.cpp and file_step.cpp (the steps themselves).

#include "extract/extraction_run.h"
#include "extract/file_copy.h"
#include "extract/file_prefetch.h"
#include "extract/ftp_client.h"
#include "extract/local_tree.h"
#include "extract/resume.h"
#include "extract/run_tally.h"
#include "extract/upload_check.h"
#include "image/names.h"
#include "os/errno_text.h"
#include "text/engine_error.h"

#include <QElapsedTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace zivu {

class LocalOutput;
class UnnamedFile;
struct StreamedFile;

// The folders the run is in, each opened below the one before; the first is the output
// folder, opened by its path.
class FolderStack {
public:
    FolderStack() = default;
    FolderStack(const FolderStack&) = delete;
    FolderStack& operator=(const FolderStack&) = delete;
    ~FolderStack() { clear(); }
    void push(int fd) { fds_.push_back(fd); }
    int top() const { return fds_.back(); }
    int bottom() const { return fds_.front(); }
    int parentOfTop() const { return fds_[fds_.size() - 2]; }
    std::size_t depth() const { return fds_.size(); }
    void pop()
    {
        ::close(fds_.back());
        fds_.pop_back();
    }
    void clear()
    {
        while (!fds_.empty())
            pop();
    }

private:
    std::vector<int> fds_;
};

// What the copy-ahead's thread reads while it runs: the image it copies from and the plan
// it copies by. A base is destroyed after every member, so whatever member order the run's
// state takes, the copy-ahead (a member) has stopped before these go.
struct RunSources {
    explicit RunSources(LoadedImage img) : image(std::move(img)) {}
    LoadedImage image;
    RunPlan plan;
};

struct ExtractionRun::Impl : TransferProgress, RunSources {
    Impl(LoadedImage img, std::uint64_t total, QByteArray out, ConsoleSettings settings, RunObserver& o,
         const MessageTable& m)
        : RunSources(std::move(img)),
          totalBytes(total),
          outputDir(std::move(out)),
          console(std::move(settings)),
          obs(o),
          msg(m),
          ftp(m),
          check(ftp, m),
          resume(ftp)
    {}

    std::uint64_t totalBytes; // of the selected files, once the run starts
    RunSelection selection;
    const QByteArray outputDir;
    const ConsoleSettings console;
    RunObserver& obs;
    const MessageTable& msg;
    FtpClient ftp;
    UploadCheck check;
    ResumeSteps resume;
    RangeCopier copier;
    FilePrefetch prefetch;     // borrows image and plan: see RunSources
    std::size_t fileIndex = 0; // of the entry the file step is on
    std::atomic<bool> cancelled{false};
    std::function<void(std::uint64_t, std::uint64_t)> copyWatch; // tests only

    QByteArray localPath;
    FolderStack folders;
    dev_t imageDev = 0; // nothing the run replaces or deletes may be the image
    ino_t imageIno = 0;
    std::uint64_t tempSalt = 0;
    const pid_t processId = ::getpid();
    RunTally tally;
    std::uint64_t currentFileSize = 0;
    QElapsedTimer fileTimer;

    // extraction_run.cpp: the run, its order of steps, its endings.
    RunResult run();
    WalkOutcome runPlan();
    RunResult endOfRun();
    void endOfUpload(RunResult& result, RunEvent& ending);
    RunResult abortEnding();
    void fillFigures(RunResult& result) const;
    // The ending with the run's figures; the caller sets its outcome.
    RunEvent endingEvent() const;
    // Asked before every entry's step and before the end, as the walk asks.
    bool stopAsked()
    {
        checkCancelled();
        return obs.abortRequested();
    }
    void checkCancelled() const
    {
        if (cancelled.load())
            throw EngineError(ErrorKind::Cancelled, msg, "Str105");
    }
    void pause(int ms) const;
    void report(RunEvent::Kind kind) { obs.event(RunEvent::of(kind)); }

    // console_session.cpp: login, the game folder, what a resume finds.
    void prepareConsole();
    void enterGameFolder();
    // True when the console holds the file already: nothing of it is copied or sent.
    bool resumeFile(std::size_t index, const WalkEntry& e);
    void fileSkipped(std::size_t index, const WalkEntry& e);

    // folder_step.cpp: the output folder, entering and leaving a folder.
    void openOutputFolder();
    void enterFolderStep(const WalkEntry& e);
    void enterOnConsole(const WalkEntry& e);
    void leaveFolderStep(const WalkEntry& dir);
    void entered(const WalkEntry& e, bool made);

    // file_step.cpp: a file copied out, named once complete, sent and deleted.
    void fileStep(const WalkEntry& e);
    void fileStarted(const WalkEntry& e, std::size_t index);
    void fileDone(std::uint64_t size);
    UnnamedFile openOutput(std::size_t index, const WalkEntry& e, const QByteArray& name, const QString& fileText,
                           bool& fresh);
    // Copies what the file lacks; false when an abort stopped it.
    bool copyRest(const WalkEntry& e, LocalOutput& out, bool fresh, const QString& fileText);
    void writeTitle(const WalkEntry& e, LocalOutput& out, const QString& fileText);
    void sendCopy(const WalkEntry& e, std::size_t index, const LocalOutput& out, const QString& fileText);
    void requireSafeName(const WalkEntry& e) const
    {
        if (!isSafeEntryName(e.entry.name))
            throw EngineError(ErrorKind::NameRefused, msg, "Str100", {showName(e.path)});
    }
    QByteArray nameBytes(const WalkEntry& e) const
    {
        return QByteArray(e.entry.name.data(), static_cast<qsizetype>(e.entry.name.size()));
    }
    void prefetchAfter(std::size_t index);
    // Throws unless `name` in the current folder may be replaced by a new file; true when a
    // file is there.
    bool requireReplaceable(const QByteArray& name, const QString& shown) const;
    QByteArray newTempName(const QByteArray& name)
    {
        return temporaryNameFor(name, (static_cast<std::uint64_t>(processId) << 32) ^ ++tempSalt);
    }
    void deleteUploaded(const QByteArray& name, int uploadFd);
    // After the console's final reply to the file's STOR: its size is checked, it counts as
    // sent, and the local copy (open at uploadFd, which this takes) goes.
    void uploaded(const WalkEntry& e, int uploadFd);
    // The complete file takes its name; what is at the name is looked at again right before
    // a rename over it.
    void nameComplete(LocalOutput& out, const QByteArray& name, bool replacing, const QString& fileText);
    // An entry's local copy as messages name it. In Vexlo mode the copy is a passing one, in a
    // work folder that may be gone by the time the message is read: there it is the entry's
    // path in the image.
    QString fileTextOf(const WalkEntry& e, const QByteArray& localFile) const
    {
        return obs.mode() == Mode::Vexlo ? showName(e.path) : pathText(localFile);
    }
    // The image ends inside the entry's data: said of the image, not of the local copy.
    EngineError imageEndsInside(const WalkEntry& e) const
    {
        return EngineError(ErrorKind::Damaged, msg, "Str103", {showName(e.path), image.file->path()});
    }
    EngineError localError(const char* key, const QString& fileText, int err) const
    {
        return EngineError(ErrorKind::LocalIo, msg, key, {fileText, errnoText(err)});
    }

    // background send (file_step.cpp): a big file sent while its copy is written.
    bool sendsWhileCopying(const WalkEntry& e) const;
    void sendWhileCopying(const WalkEntry& e, std::size_t index, LocalOutput& out, std::uint64_t have, bool replacing,
                          const QByteArray& localFile);
    std::uint64_t streamAvailable(StreamedFile& s, bool& done);
    std::uint64_t streamRestart(StreamedFile& s, int code);
    std::uint64_t streamComplete(StreamedFile& s, bool& done);

    // The upload's work events.
    void workBegin(std::uint64_t) override;
    // Also after an abort: the figures stand still then, but a window tells a transfer that
    // still moves from a wait it may cut.
    void work(std::uint64_t count) override;
    void workEnd() override { report(RunEvent::Kind::UploadEnded); }
};

} // namespace zivu
