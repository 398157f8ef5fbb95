// SPDX-License-Identifier: MIT
#include "extract/extraction_run.h"

#include "extract/file_copy.h"
#include "extract/file_prefetch.h"
#include "extract/ftp_client.h"
#include "extract/local_tree.h"
#include "extract/resume.h"
#include "extract/upload_check.h"
#include "image/directory_walk.h"
#include "image/names.h"
#include "image/xbe_title.h"
#include "text/engine_error.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zivu {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// A descriptor closed on every path unless taken (set to -1).
struct OwnedFd {
    int fd;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Whether the file begins with an XBE's magic.
bool isXbe(int fd)
{
    char magic[4];
    ssize_t got;
    do {
        got = ::pread(fd, magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    return got == sizeof magic && std::memcmp(magic, "XBEH", sizeof magic) == 0;
}

// A big file the file step copies itself goes up while its copy is still being written:
// otherwise the whole copy waits before its first byte is sent.
constexpr bool kSendWhileCopying = true;
constexpr std::uint64_t kSendWhileCopyingMinBytes = 8u << 20;

// Names the file open at fd `name` in dirFd: 0 or the errno. Through /proc no privilege
// is needed; AT_EMPTY_PATH is the way where /proc is missing but needs CAP_DAC_READ_SEARCH.
int linkOpenFile(int fd, int dirFd, const QByteArray& name)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, dirFd, name.constData(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int err = errno;
    if (err == EEXIST || err == EXDEV || err == ENOSPC || err == EDQUOT)
        return err;
    return ::linkat(fd, "", dirFd, name.constData(), AT_EMPTY_PATH) == 0 ? 0 : err;
}

// A file being written, unnamed or under a temporary name in its folder, until it is
// complete. Closes on every path; a temporary name is removed unless the file took its
// final one, and only while that name is still the file this made.
class LocalOutput {
public:
    // tempName empty: fd is an unnamed file made in dirFd.
    LocalOutput(int dirFd, QByteArray tempName, int fd) : dirFd_(dirFd), temp_(std::move(tempName)), fd_(fd)
    {
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
    LocalOutput(const LocalOutput&) = delete;
    LocalOutput& operator=(const LocalOutput&) = delete;
    ~LocalOutput()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temp_.isEmpty())
            removeIfMine(temp_);
        if (!final_.isEmpty()) // named, then its close failed
            removeIfMine(final_);
    }
    int fd() const { return fd_; }
    dev_t dev() const { return dev_; }
    ino_t ino() const { return ino_; }
    // What a close would report (a full disk, a write a network or user-space file system
    // could not keep), while the descriptor stays open to name the file: the file system
    // hears of every close, of a copy of the descriptor too.
    int flush()
    {
        const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return errno;
        return ::close(copy) == 0 ? 0 : errno;
    }
    // Gives the complete file its final name; 0 or the errno. An unnamed file is linked
    // there when nothing is in the way; any other goes by a temporary name renamed over it.
    // beforeRename checks (and throws) before anything is renamed over.
    int publish(const QByteArray& name, bool replacing, const std::function<QByteArray()>& newTempName,
                const std::function<void()>& beforeRename)
    {
        if (temp_.isEmpty()) {
            int err = EEXIST;
            if (!replacing && (err = linkOpenFile(fd_, dirFd_, name)) == 0) {
                final_ = name;
                return 0;
            }
            for (int attempt = 0; err == EEXIST && attempt < 16; ++attempt) {
                const QByteArray temp = newTempName();
                if ((err = linkOpenFile(fd_, dirFd_, temp)) == 0)
                    temp_ = temp;
            }
            if (err != 0)
                return err;
        }
        beforeRename();
        if (::renameat(dirFd_, temp_.constData(), dirFd_, name.constData()) != 0)
            return errno;
        temp_.clear();
        final_ = name;
        return 0;
    }
    // Closes and reports the close's error; the file keeps its name only when that is 0.
    int close()
    {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0)
            return errno;
        final_.clear();
        return 0;
    }

private:
    void removeIfMine(const QByteArray& name) const
    {
        if (nodeAt(dirFd_, name).is(dev_, ino_))
            ::unlinkat(dirFd_, name.constData(), 0);
    }

    int dirFd_;
    QByteArray temp_;
    QByteArray final_;
    int fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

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

} // namespace

struct ExtractionRun::Impl : TransferProgress {
    Impl(LoadedImage img, std::uint64_t total, QByteArray out, ConsoleSettings settings, RunObserver& o,
         const MessageTable& m)
        : image(std::move(img)),
          totalBytes(total),
          outputDir(std::move(out)),
          console(std::move(settings)),
          obs(o),
          msg(m),
          ftp(m),
          check(ftp, m),
          resume(ftp)
    {}

    LoadedImage image;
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
    RunPlan plan;
    FilePrefetch prefetch;
    std::size_t fileIndex = 0; // of the entry the file step is on
    std::atomic<bool> cancelled{false};
    std::function<void(std::uint64_t, std::uint64_t)> copyWatch; // tests only

    QByteArray localPath;
    FolderStack folders;
    dev_t imageDev = 0; // nothing the run replaces or deletes may be the image
    ino_t imageIno = 0;
    std::uint64_t tempSalt = 0;
    const pid_t processId = ::getpid();
    std::uint64_t bytesSent = 0;
    std::uint64_t filesSent = 0;
    std::uint64_t filesSkipped = 0; // a resume found them on the console
    std::uint64_t bytesSkipped = 0;
    std::uint64_t currentFileSize = 0;
    QElapsedTimer fileTimer;

    RunResult run();
    WalkOutcome runPlan();
    void prepareConsole();
    void enterGameFolder();
    bool resumeFile(std::size_t index, const WalkEntry& e);
    void fillFigures(RunResult& result) const
    {
        result.bytesSent = bytesSent;
        result.filesSent = filesSent;
        result.filesSkipped = filesSkipped;
        result.bytesSkipped = bytesSkipped;
    }
    // The ending with the run's figures; the caller sets its outcome.
    RunEvent endingEvent() const
    {
        RunEvent e = RunEvent::of(RunEvent::Kind::Ended);
        e.resumed = resume.active();
        e.filesSent = filesSent;
        e.bytesSent = bytesSent;
        e.filesSkipped = filesSkipped;
        e.bytesSkipped = bytesSkipped;
        return e;
    }
    RunResult endOfRun();
    RunResult abortEnding();

    void checkCancelled() const
    {
        if (cancelled.load())
            throw EngineError(msg, "Str105");
    }
    void requireSafeName(const WalkEntry& e) const
    {
        if (!isSafeEntryName(e.entry.name))
            throw EngineError(msg, "Str100", {showName(e.path)});
    }
    QByteArray nameBytes(const WalkEntry& e) const
    {
        return QByteArray(e.entry.name.data(), static_cast<qsizetype>(e.entry.name.size()));
    }
    void prefetchAfter(std::size_t index);
    void openOutputFolder();
    // Throws unless `name` in the current folder may be replaced by a new file; true when a
    // file is there.
    bool requireReplaceable(const QByteArray& name, const QString& shown) const;
    QByteArray newTempName(const QByteArray& name)
    {
        return temporaryNameFor(name, (static_cast<std::uint64_t>(processId) << 32) ^ ++tempSalt);
    }
    int createTemporary(const QByteArray& name, QByteArray& tempName, const QString& fileText);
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
        return EngineError(msg, "Str103", {showName(e.path), image.file->path()});
    }
    void sendWhileCopying(const WalkEntry& e, std::size_t index, LocalOutput& out, std::uint64_t have, bool replacing,
                          const QByteArray& localFile);

    void pause(int ms) const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            checkCancelled();
            QThread::msleep(static_cast<unsigned long>(std::min<qint64>(20, ms - t.elapsed())));
        }
    }

    // Asked before every entry's step and before the end, as the walk asks.
    bool stopAsked()
    {
        checkCancelled();
        return obs.abortRequested();
    }
    // The steps.
    void onDirectory(const WalkEntry& e);
    void onFile(const WalkEntry& e);
    void onLeave(const WalkEntry& dir);

    void report(RunEvent::Kind kind) { obs.event(RunEvent::of(kind)); }
    void entered(const WalkEntry& e, bool made)
    {
        RunEvent ev = RunEvent::of(RunEvent::Kind::FolderEntered);
        ev.name = e.entry.name;
        ev.path = e.path;
        ev.made = made;
        obs.event(ev);
    }

    // The upload's work events.
    void workBegin(std::uint64_t) override
    {
        fileTimer.start();
        RunEvent ev = RunEvent::of(RunEvent::Kind::UploadStarted);
        ev.size = currentFileSize;
        obs.event(ev);
    }
    // Also after an abort: the figures stand still then, but a window tells a transfer that
    // still moves from a wait it may cut.
    void work(std::uint64_t count) override
    {
        RunEvent ev = RunEvent::of(RunEvent::Kind::Progress);
        ev.done = count;
        ev.size = currentFileSize;
        ev.runDone = bytesSent + count;
        ev.runTotal = totalBytes;
        ev.elapsedMs = fileTimer.elapsed();
        obs.event(ev);
    }
    void workEnd() override { report(RunEvent::Kind::UploadEnded); }
};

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
        if (refused.failure() != FtpFailure::Refused || !ftp.isConnected() ||
            !resume.enterExistingGameFolder(console.gameDir))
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

// True when the console holds the file already: nothing of it is copied or sent.
bool ExtractionRun::Impl::resumeFile(std::size_t index, const WalkEntry& e)
{
    const QByteArray name = nameBytes(e);
    const std::uint64_t size = e.entry.fileSize;
    check.settle(); // the last file's SIZE answer counts before this one
    // A title to write makes a file of the same size that may differ: it goes again.
    const bool retitled = isDefaultXbeName(e.entry.name) && obs.renameRequested() && !obs.renameText().isEmpty();
    const ResumeSteps::FileChoice choice = resume.fileChoice(name, size);
    if (choice.action == ResumeSteps::FileAction::Skip && !retitled) {
        ++filesSkipped;
        bytesSkipped += size;
        if (prefetch.hasPlan())
            prefetch.skip(index);
        RunEvent ev = RunEvent::of(RunEvent::Kind::FileSkipped);
        ev.name = e.entry.name;
        ev.path = e.path;
        ev.size = size;
        ev.runDone = bytesSent + bytesSkipped;
        ev.runTotal = totalBytes;
        obs.event(ev);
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

void ExtractionRun::Impl::openOutputFolder()
{
    folders.clear();
    // The folder itself may be a link: the user chose it. Below it, nothing is followed.
    const int fd = ::open(outputDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw EngineError(msg, "Str133", {pathText(outputDir), errnoText(errno)});
    folders.push(fd);
    struct stat st {};
    if (::fstat(image.file->fd(), &st) == 0) {
        imageDev = st.st_dev;
        imageIno = st.st_ino;
    }
}

void ExtractionRun::Impl::onDirectory(const WalkEntry& e)
{
    requireSafeName(e);
    const QByteArray name = nameBytes(e);
    const QByteArray folder = joinPath(localPath, e.entry.name);
    const QString folderText = fileTextOf(e, folder);
    const LocalNode node = nodeAt(folders.top(), name);
    if (node.kind == LocalNode::Special)
        throw EngineError(msg, "Str130", {folderText});
    if (node.kind != LocalNode::Folder) {
        if (node.kind != LocalNode::Missing || node.error != 0 || ::mkdirat(folders.top(), name.constData(), 0777) != 0)
            throw EngineError(msg.MessageText("Str1") + folderText + msg.MessageText("Str2"), "Str1", {folderText});
        entered(e, true);
    } else {
        entered(e, false);
    }
    const int fd = openFolderBeneath(folders.top(), name);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV)
            throw EngineError(msg, "Str130", {folderText});
        throw EngineError(msg, "Str133", {folderText, errnoText(errno)});
    }
    folders.push(fd);
    localPath = folder;
    if (ftp.isConnected())
        check.settle(); // while the console is still in the last file's folder
    check.enterFolder();
    if (!obs.abortRequested() && obs.mode() == Mode::Vexlo) {
        if (resume.active()) {
            // A folder that exists is entered only: no MKD, no pause.
            resume.enterFolder(nameBytes(e), [this] { pause(console.folderPauseMs); });
            return;
        }
        ftp.makeDir(nameBytes(e));
        pause(console.folderPauseMs);
        ftp.changeDir(nameBytes(e));
    } else if (resume.active()) {
        resume.enterFolderLocalOnly();
    }
}

// While a file goes to the console, the next ones are copied out of the image: on a fast
// link the copy would otherwise hold up every upload.
void ExtractionRun::Impl::prefetchAfter(std::size_t index)
{
    if (!prefetch.hasPlan())
        prefetch.setPlan(plan, image.file->fd(), folders.bottom(), image.file.get());
    prefetch.startAfter(index);
}

bool ExtractionRun::Impl::requireReplaceable(const QByteArray& name, const QString& shown) const
{
    const LocalNode node = nodeAt(folders.top(), name);
    if (node.kind == LocalNode::Special)
        throw EngineError(msg, "Str130", {shown});
    if (node.kind == LocalNode::Folder)
        throw EngineError(msg, "Str101", {shown, errnoText(EISDIR)});
    if (node.is(imageDev, imageIno) || (node.kind != LocalNode::Missing && image.file->isPiece(node.dev, node.ino)))
        throw EngineError(msg, "Str131", {shown});
    if (node.error != 0)
        throw EngineError(msg, "Str101", {shown, errnoText(node.error)});
    return node.kind == LocalNode::File;
}

int ExtractionRun::Impl::createTemporary(const QByteArray& name, QByteArray& tempName, const QString& fileText)
{
    // A name taken (a leftover of a killed run, an entry of the image) is never reused.
    for (int attempt = 0; attempt < 16; ++attempt) {
        tempName = newTempName(name);
        const int fd = ::openat(folders.top(), tempName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            throw EngineError(msg, "Str101", {fileText, errnoText(errno)});
    }
    throw EngineError(msg, "Str101", {fileText, errnoText(EEXIST)});
}

void ExtractionRun::Impl::deleteUploaded(const QByteArray& name, int uploadFd)
{
    // Only the file that was uploaded goes, and never the image; the last close, which frees
    // the pages, is the prefetch thread's.
    struct stat st {};
    if (::fstat(uploadFd, &st) == 0 && !(st.st_dev == imageDev && st.st_ino == imageIno) &&
        nodeAt(folders.top(), name).is(st.st_dev, st.st_ino))
        ::unlinkat(folders.top(), name.constData(), 0);
    prefetch.release(uploadFd);
}

// Local files are made unnamed, or under a temporary name beside their final one, and take
// that name only once complete, so an interrupted run never leaves a partial file that
// looks whole.
void ExtractionRun::Impl::onFile(const WalkEntry& e)
{
    const std::size_t index = fileIndex++;
    requireSafeName(e);
    const QByteArray name = nameBytes(e);
    const QByteArray localFile = joinPath(localPath, e.entry.name);
    const QString fileText = fileTextOf(e, localFile);
    const std::uint64_t size = e.entry.fileSize;

    if (resume.active() && ftp.isConnected() && obs.mode() == Mode::Vexlo && resumeFile(index, e))
        return;
    {
        RunEvent ev = RunEvent::of(RunEvent::Kind::FileStarted);
        ev.name = e.entry.name;
        ev.path = e.path;
        ev.size = size;
        ev.index = index;
        ev.count = plan.fileTotal();
        obs.event(ev);
    }
    const bool replacing = requireReplaceable(name, fileText);
    const std::uint64_t pos = image.offsetOf(e.entry.startSector);
    QByteArray tempName = newTempName(name);
    int fd = prefetch.claim(index, pos, size, folders.top(), tempName);
    bool fresh = fd < 0; // a new file is empty: its size need not be asked
    if (fd < 0) {
        // Unnamed where the file system makes such files: no ending, not even a kill, leaves
        // anything behind, and naming it costs less than a rename.
        tempName.clear();
        fd = ::openat(folders.top(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            fd = createTemporary(name, tempName, fileText);
    }
    LocalOutput out(folders.top(), tempName, fd);

    // A DEFAULT.XBE that gets a title changes after its copy: it goes up only then.
    if (kSendWhileCopying && size >= kSendWhileCopyingMinBytes && obs.mode() == Mode::Vexlo && ftp.isConnected() &&
        !(isDefaultXbeName(e.entry.name) && obs.renameRequested())) {
        struct stat st {};
        if (!fresh && ::fstat(out.fd(), &st) != 0)
            throw EngineError(msg, "Str102", {fileText, errnoText(errno)});
        const auto have = std::min(size, static_cast<std::uint64_t>(st.st_size));
        if (have < size) { // not claimed whole from the copy-ahead
            sendWhileCopying(e, index, out, have, replacing, localFile);
            return;
        }
    }

    // Goes on after what the file holds: a claimed file's head, or what a refused write left.
    const auto copyRest = [&] {
        struct stat st {};
        if (!std::exchange(fresh, false) && ::fstat(out.fd(), &st) != 0)
            throw std::system_error(errno, std::generic_category());
        const auto have = std::min(size, static_cast<std::uint64_t>(st.st_size));
        copier.setSource(image.file.get());
        return copier.copy(
            image.file->fd(), pos + have, size - have, out.fd(),
            [this] {
                checkCancelled();
                return obs.abortRequested();
            },
            [&](std::uint64_t written) {
                if (copyWatch)
                    copyWatch(have + written, size);
                RunEvent ev = RunEvent::of(RunEvent::Kind::Copying);
                ev.done = have + written;
                ev.size = size;
                obs.event(ev);
            });
    };
    CopyOutcome copied;
    try {
        try {
            copied = copyRest();
        } catch (const std::system_error& err) {
            // The files copied ahead may hold the room this one needs: they go first.
            const int code = err.code().value();
            if ((code != ENOSPC && code != EDQUOT) || !prefetch.holdsSpace())
                throw;
            prefetch.dropAll();
            copied = copyRest();
        }
    } catch (const std::system_error& err) {
        throw EngineError(msg, "Str102", {fileText, errnoText(err.code().value())});
    }
    if (copied == CopyOutcome::SourceEnded)
        throw imageEndsInside(e);
    if (copied == CopyOutcome::Stopped)
        return; // no partial file stays; the stop check ends the run next

    if (isDefaultXbeName(e.entry.name) && obs.renameRequested()) {
        const QString title = obs.renameText();
        // Only an XBE has the field: any other file of that name is left as it is.
        if (!title.isEmpty() && (size == 0 || !isXbe(out.fd()))) {
            RunEvent ev = RunEvent::of(RunEvent::Kind::TitleNotWritten);
            ev.text = fileText;
            ev.size = size;
            obs.event(ev);
        } else if (!title.isEmpty())
            WriteXbeTitle(out.fd(), fileText, title, msg);
    }
    nameComplete(out, name, replacing, fileText);
    {
        RunEvent ev = RunEvent::of(RunEvent::Kind::FileDone);
        ev.size = size;
        obs.event(ev);
    }

    if (obs.mode() == Mode::Vexlo) {
        // What goes up is the file just made, opened again by its descriptor: no path is
        // decoded to text and back.
        const int upload = ::openat(folders.top(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (upload < 0)
            throw EngineError(msg, "Str79", {fileText, errnoText(errno)});
        OwnedFd held{upload};
        struct stat st {};
        if (::fstat(held.fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw EngineError(msg, "Str130", {fileText});
        if (st.st_dev != out.dev() || st.st_ino != out.ino()) // replaced since it was made
            throw EngineError(msg, "Str79", {fileText, errnoText(ESTALE)});
        currentFileSize = size;
        prefetchAfter(index);
        check.settle();
        ftp.store(held.fd, fileText, nameBytes(e), *this);
        uploaded(e, std::exchange(held.fd, -1));
    }
}

// The copy runs on a thread of its own and the STOR sends from the same unnamed (or
// temporary) file what has been written so far. The file takes its name once its copy is
// complete, before the end of the data goes; a copy that fails cuts the transfer, and the
// console's part of the file is deleted.
void ExtractionRun::Impl::uploaded(const WalkEntry& e, int uploadFd)
{
    const std::uint64_t size = e.entry.fileSize;
    check.stored(nameBytes(e), showName(e.path), size);
    bytesSent += size;
    ++filesSent;
    RunEvent ev = RunEvent::of(RunEvent::Kind::BytesConfirmed);
    ev.size = size;
    ev.runDone = bytesSent + bytesSkipped;
    ev.runTotal = totalBytes;
    obs.event(ev);
    deleteUploaded(nameBytes(e), uploadFd);
}

void ExtractionRun::Impl::nameComplete(LocalOutput& out, const QByteArray& name, bool replacing,
                                       const QString& fileText)
{
    if (const int err = out.flush())
        throw EngineError(msg, "Str102", {fileText, errnoText(err)});
    if (const int err = out.publish(
            name, replacing, [&] { return newTempName(name); }, [&] { requireReplaceable(name, fileText); }))
        throw EngineError(msg, "Str101", {fileText, errnoText(err)});
    if (const int err = out.close())
        throw EngineError(msg, "Str102", {fileText, errnoText(err)});
}

void ExtractionRun::Impl::sendWhileCopying(const WalkEntry& e, std::size_t index, LocalOutput& out, std::uint64_t have,
                                           bool replacing, const QByteArray& localFile)
{
    const QByteArray name = nameBytes(e);
    const QString fileText = fileTextOf(e, localFile);
    const std::uint64_t size = e.entry.fileSize;
    const std::uint64_t pos = image.offsetOf(e.entry.startSector);

    struct Copy {
        std::thread thread;
        std::atomic<std::uint64_t> ready{0}; // bytes of the file written
        std::atomic<bool> stop{false};
        std::atomic<bool> finished{false};
        CopyOutcome outcome = CopyOutcome::Done;
        std::exception_ptr error;
        ~Copy() { join(); }
        void join()
        {
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } copy;
    // The copy-ahead's own thread may be at work still; this copier is the file step's.
    const auto start = [&](std::uint64_t from) {
        copy.ready.store(from);
        copy.stop.store(false);
        copy.finished.store(false);
        copy.error = nullptr;
        copier.setSource(image.file.get());
        copy.thread = std::thread([this, &copy, &out, from, pos, size] {
            try {
                copy.outcome = copier.copy(
                    image.file->fd(), pos + from, size - from, out.fd(),
                    [&] { return copy.stop.load() || cancelled.load(); },
                    [&](std::uint64_t written) {
                        copy.ready.store(from + written, std::memory_order_release);
                        if (copyWatch)
                            copyWatch(from + written, size);
                    });
            } catch (...) {
                copy.error = std::current_exception();
            }
            copy.finished.store(true, std::memory_order_release);
        });
    };

    // What goes up is the file being written, through a descriptor of its own.
    const int upload = ::fcntl(out.fd(), F_DUPFD_CLOEXEC, 0);
    if (upload < 0)
        throw EngineError(msg, "Str79", {fileText, errnoText(errno)});
    OwnedFd held{upload};

    struct Stopped {}; // an abort: no partial file stays, the stop check ends the run
    std::uint64_t shown = have;
    bool retried = false;
    bool complete = false;
    const auto available = [&](bool& done) -> std::uint64_t {
        checkCancelled();
        const std::uint64_t ready = copy.ready.load(std::memory_order_acquire);
        if (ready > shown) {
            shown = ready;
            RunEvent ev = RunEvent::of(RunEvent::Kind::Copying);
            ev.done = ready;
            ev.size = size;
            obs.event(ev);
            if (obs.abortRequested())
                copy.stop.store(true);
        }
        if (!copy.finished.load(std::memory_order_acquire))
            return ready;
        copy.thread.join();
        if (copy.error) {
            try {
                std::rethrow_exception(copy.error);
            } catch (const std::system_error& err) {
                // The files copied ahead may hold the room this one needs: they go first.
                const int code = err.code().value();
                if ((code != ENOSPC && code != EDQUOT) || !prefetch.holdsSpace() || retried)
                    throw EngineError(msg, "Str102", {fileText, errnoText(code)});
                retried = true;
                prefetch.dropAll();
                struct stat st {};
                if (::fstat(out.fd(), &st) != 0)
                    throw EngineError(msg, "Str102", {fileText, errnoText(errno)});
                const auto from = std::min(size, static_cast<std::uint64_t>(st.st_size));
                start(from);
                return from;
            }
        }
        if (copy.outcome == CopyOutcome::SourceEnded)
            throw imageEndsInside(e);
        if (copy.outcome == CopyOutcome::Stopped) {
            checkCancelled();
            throw Stopped{};
        }
        nameComplete(out, name, replacing, fileText);
        RunEvent ev = RunEvent::of(RunEvent::Kind::FileDone);
        ev.size = size;
        obs.event(ev);
        complete = done = true;
        // The next files are copied out while the rest of this one goes up.
        prefetchAfter(index);
        return size;
    };

    currentFileSize = size;
    check.settle();
    start(have);
    try {
        ftp.store(held.fd, size, fileText, name, *this, available);
    } catch (const Stopped&) {
        return;
    }
    if (!complete) // cannot be: the end of the data waits for the complete copy
        throw imageEndsInside(e);
    uploaded(e, std::exchange(held.fd, -1));
}

void ExtractionRun::Impl::onLeave(const WalkEntry& dir)
{
    localPath = parentPath(localPath);
    if (resume.active())
        resume.leaveFolder();
    if (ftp.isConnected()) {
        check.leaveFolder();
        ftp.changeDirUp();
        // Only an emptied folder goes, and only the one the run was in.
        prefetch.removeFolder(folders.parentOfTop(), nameBytes(dir), folders.top());
    }
    folders.pop();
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
        ending.outcome = result.outcome;
        obs.acknowledge(ending);
    } else if (mode == Mode::Vexlo) {
        report(RunEvent::Kind::Finishing);
        if (ftp.isConnected())
            check.leaveFolder(); // the game folder's files
        // A skipped file's size came from the console's own listing (or SIZE).
        result.sizesConfirmed = check.confirmed() + filesSkipped;
        ending.confirmed = result.sizesConfirmed;
        // What a resume found on the console is there as much as what went up.
        if (bytesSent + bytesSkipped == totalBytes && ftp.isConnected()) {
            ftp.disconnect();
            // No success for sizes the console could not confirm.
            const bool confirmed = check.unconfirmed() == 0;
            result.outcome = confirmed ? RunOutcome::Uploaded : RunOutcome::UploadedUnconfirmed;
            ending.unconfirmed = check.unconfirmed();
        } else {
            const std::uint64_t there = bytesSent + bytesSkipped;
            result.outcome = RunOutcome::Incomplete;
            ending.missing = totalBytes > there ? totalBytes - there : 0;
        }
        ending.outcome = result.outcome;
        obs.acknowledge(ending);
    } else {
        ending.outcome = RunOutcome::NoMode;
        obs.acknowledge(ending);
    }
    ftp.disconnect();
    report(RunEvent::Kind::Closed);
    return result;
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
    const std::uint64_t there = bytesSent + bytesSkipped;
    ending.missing = totalBytes > there ? totalBytes - there : 0;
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
            onDirectory(e);
            break;
        case StepKind::File:
            onFile(e);
            break;
        case StepKind::LeaveFolder:
            onLeave(e);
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
    bytesSent = 0;
    filesSent = filesSkipped = bytesSkipped = 0;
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
