// SPDX-License-Identifier: MIT
// The file step: a file copied out of the image into a file that has no name until it is
// complete, the local checks before it takes its name, and in Vexlo mode its upload and
// deletion; a big file goes up while it is still being copied.
#include "extract/background_copy.h"
#include "extract/run_steps.h"
#include "image/xbe_title.h"
#include "os/errno_text.h"
#include "os/unique_fd.h"
#include "os/unnamed_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace zivu {

namespace {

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

// What a close would report (a full disk, a write a network or user-space file system
// could not keep), while the descriptor stays open to name the file: the file system hears
// of every close, of a copy of the descriptor too. 0 or the errno.
int flushed(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return errno;
    return ::close(copy) == 0 ? 0 : errno;
}

// An abort during a copy sent while written: no partial file stays, the stop check ends
// the run.
struct StreamStopped {};

} // namespace

// A file being written, without a name until it is complete, and who it is: before it
// goes up, its name must still hold this file.
class LocalOutput {
public:
    explicit LocalOutput(UnnamedFile f) : file(std::move(f))
    {
        struct stat st {};
        if (::fstat(file.fd(), &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
    int fd() const { return file.fd(); }
    dev_t dev() const { return dev_; }
    ino_t ino() const { return ino_; }

    UnnamedFile file;

private:
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A file sent while its copy is written, as the send's polls see it.
struct StreamedFile {
    const WalkEntry& e;
    const std::size_t index;
    LocalOutput& out;
    BackgroundCopy& copy;
    const QByteArray name;
    const QString fileText;
    const bool replacing;
    std::uint64_t shown; // bytes of the copy reported
    bool retried = false;
    bool complete = false;
};

// Local files are made unnamed, or under a temporary name beside their final one, and take
// that name only once complete, so an interrupted run never leaves a partial file that
// looks whole.
void ExtractionRun::Impl::fileStep(const WalkEntry& e)
{
    const std::size_t index = fileIndex++;
    requireSafeName(e);
    const QByteArray name = nameBytes(e);
    const QByteArray localFile = joinPath(localPath, e.entry.name);
    const QString fileText = fileTextOf(e, localFile);
    const std::uint64_t size = e.entry.fileSize;

    if (resume.active() && ftp.isConnected() && obs.mode() == Mode::Vexlo && resumeFile(index, e))
        return;
    fileStarted(e, index);
    const bool replacing = requireReplaceable(name, fileText);
    bool fresh = false; // a new file is empty: its size need not be asked
    LocalOutput out(openOutput(index, e, name, fileText, fresh));

    if (sendsWhileCopying(e)) {
        struct stat st {};
        if (!fresh && ::fstat(out.fd(), &st) != 0)
            throw localError("Str102", fileText, errno);
        const auto have = std::min(size, static_cast<std::uint64_t>(st.st_size));
        if (have < size) { // not claimed whole from the copy-ahead
            sendWhileCopying(e, index, out, have, replacing, localFile);
            return;
        }
    }
    if (!copyRest(e, out, fresh, fileText))
        return; // no partial file stays; the stop check ends the run next
    writeTitle(e, out, fileText);
    nameComplete(out, name, replacing, fileText);
    fileDone(size);
    if (obs.mode() == Mode::Vexlo)
        sendCopy(e, index, out, fileText);
}

void ExtractionRun::Impl::fileStarted(const WalkEntry& e, std::size_t index)
{
    RunEvent ev = RunEvent::of(RunEvent::Kind::FileStarted);
    ev.name = e.entry.name;
    ev.path = e.path;
    ev.size = e.entry.fileSize;
    ev.index = index;
    ev.count = plan.fileTotal();
    obs.event(ev);
}

void ExtractionRun::Impl::fileDone(std::uint64_t size)
{
    RunEvent ev = RunEvent::of(RunEvent::Kind::FileDone);
    ev.size = size;
    obs.event(ev);
}

// The copy-ahead's file when it has one (under a hidden name), else a new one: unnamed where
// the file system makes such files, so that no ending, not even a kill, leaves anything
// behind.
UnnamedFile ExtractionRun::Impl::openOutput(std::size_t index, const WalkEntry& e, const QByteArray& name,
                                            const QString& fileText, bool& fresh)
{
    const QByteArray hidden = newTempName(name);
    const int fd = prefetch.claim(index, image.offsetOf(e.entry.startSector), e.entry.fileSize, folders.top(), hidden);
    fresh = fd < 0;
    UnnamedFile file = fd >= 0 ? UnnamedFile::adoptHidden(folders.top(), fd, hidden)
                               : UnnamedFile::createIn(folders.top());
    if (!file.open())
        throw localError("Str101", fileText, file.error());
    return file;
}

bool ExtractionRun::Impl::copyRest(const WalkEntry& e, LocalOutput& out, bool fresh, const QString& fileText)
{
    const std::uint64_t size = e.entry.fileSize;
    const std::uint64_t pos = image.offsetOf(e.entry.startSector);
    // Goes on after what the file holds: a claimed file's head, or what a refused write left.
    const auto copy = [&] {
        struct stat st {};
        if (!std::exchange(fresh, false) && ::fstat(out.fd(), &st) != 0)
            throw std::system_error(errno, std::generic_category());
        const auto have = std::min(size, static_cast<std::uint64_t>(st.st_size));
        copier.setSource(image.file.get());
        return copier.copy(
            image.file->fd(), pos + have, size - have, out.fd(), [this] { return stopAsked(); },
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
            copied = copy();
        } catch (const std::system_error& err) {
            // The files copied ahead may hold the room this one needs: they go first.
            const int code = err.code().value();
            if ((code != ENOSPC && code != EDQUOT) || !prefetch.holdsSpace())
                throw;
            prefetch.dropAll();
            copied = copy();
        }
    } catch (const std::system_error& err) {
        throw localError("Str102", fileText, err.code().value());
    }
    if (copied == CopyOutcome::SourceEnded)
        throw imageEndsInside(e);
    return copied != CopyOutcome::Stopped;
}

void ExtractionRun::Impl::writeTitle(const WalkEntry& e, LocalOutput& out, const QString& fileText)
{
    if (!isDefaultXbeName(e.entry.name) || !obs.renameRequested())
        return;
    const QString title = obs.renameText();
    if (title.isEmpty())
        return;
    // Only an XBE has the field: any other file of that name is left as it is.
    if (e.entry.fileSize == 0 || !isXbe(out.fd())) {
        RunEvent ev = RunEvent::of(RunEvent::Kind::TitleNotWritten);
        ev.text = fileText;
        ev.size = e.entry.fileSize;
        obs.event(ev);
        return;
    }
    WriteXbeTitle(out.fd(), fileText, title, msg);
}

// What goes up is the file just made, opened again by its descriptor: no path is decoded
// to text and back.
void ExtractionRun::Impl::sendCopy(const WalkEntry& e, std::size_t index, const LocalOutput& out,
                                   const QString& fileText)
{
    const QByteArray name = nameBytes(e);
    const int upload = ::openat(folders.top(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (upload < 0)
        throw localError("Str79", fileText, errno);
    UniqueFd held{upload};
    struct stat st {};
    if (::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw EngineError(ErrorKind::LocalIo, msg, "Str130", {fileText});
    if (st.st_dev != out.dev() || st.st_ino != out.ino()) // replaced since it was made
        throw localError("Str79", fileText, ESTALE);
    currentFileSize = e.entry.fileSize;
    prefetchAfter(index);
    check.settle();
    ftp.store(held.get(), fileText, name, *this);
    uploaded(e, held.release());
}

void ExtractionRun::Impl::uploaded(const WalkEntry& e, int uploadFd)
{
    const std::uint64_t size = e.entry.fileSize;
    check.stored(nameBytes(e), showName(e.path), size);
    tally.sent(size);
    RunEvent ev = RunEvent::of(RunEvent::Kind::BytesConfirmed);
    ev.size = size;
    ev.runDone = tally.there();
    ev.runTotal = totalBytes;
    obs.event(ev);
    deleteUploaded(nameBytes(e), uploadFd);
}

// A name nothing holds is linked to the file; one that holds a file is replaced in one step,
// looked at again right before.
void ExtractionRun::Impl::nameComplete(LocalOutput& out, const QByteArray& name, bool replacing,
                                       const QString& fileText)
{
    if (const int err = flushed(out.fd()))
        throw localError("Str102", fileText, err);
    if (!replacing) {
        const int err = out.file.linkAs(name);
        if (err == 0) {
            // A close that fails takes the name with it.
            if (const int closeErr = out.file.closeChecked())
                throw localError("Str102", fileText, closeErr);
            return;
        }
        if (err != EEXIST) // a file put there meanwhile is replaced, after the same checks
            throw localError("Str101", fileText, err);
    }
    requireReplaceable(name, fileText);
    if (const int err = out.file.replace(name))
        throw localError("Str101", fileText, err);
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
        throw EngineError(ErrorKind::LocalIo, msg, "Str130", {shown});
    if (node.kind == LocalNode::Folder)
        throw localError("Str101", shown, EISDIR);
    if (node.is(imageDev, imageIno) || (node.kind != LocalNode::Missing && image.file->isPiece(node.dev, node.ino)))
        throw EngineError(ErrorKind::LocalIo, msg, "Str131", {shown});
    if (node.error != 0)
        throw localError("Str101", shown, node.error);
    return node.kind == LocalNode::File;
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

// A DEFAULT.XBE that gets a title changes after its copy: it goes up only then.
bool ExtractionRun::Impl::sendsWhileCopying(const WalkEntry& e) const
{
    return kSendWhileCopying && e.entry.fileSize >= kSendWhileCopyingMinBytes && obs.mode() == Mode::Vexlo &&
           ftp.isConnected() && !(isDefaultXbeName(e.entry.name) && obs.renameRequested());
}

// The copy runs on a thread of its own and the STOR sends from the same unnamed (or
// temporary) file what has been written so far. The file takes its name once its copy is
// complete, before the end of the data goes; a copy that fails cuts the transfer, and the
// console's part of the file is deleted.
void ExtractionRun::Impl::sendWhileCopying(const WalkEntry& e, std::size_t index, LocalOutput& out, std::uint64_t have,
                                           bool replacing, const QByteArray& localFile)
{
    const std::uint64_t size = e.entry.fileSize;
    // The copy-ahead's own thread may be at work still; this copier is the file step's.
    BackgroundCopy copy(copier, *image.file, image.offsetOf(e.entry.startSector), size, out.fd(), cancelled, copyWatch);
    StreamedFile s{e, index, out, copy, nameBytes(e), fileTextOf(e, localFile), replacing, have};

    // What goes up is the file being written, through a descriptor of its own.
    const int upload = ::fcntl(out.fd(), F_DUPFD_CLOEXEC, 0);
    if (upload < 0)
        throw localError("Str79", s.fileText, errno);
    UniqueFd held{upload};

    currentFileSize = size;
    check.settle();
    copy.start(have);
    try {
        ftp.store(held.get(), size, s.fileText, s.name, *this, [&](bool& done) { return streamAvailable(s, done); });
    } catch (const StreamStopped&) {
        return;
    }
    if (!s.complete) // cannot be: the end of the data waits for the complete copy
        throw imageEndsInside(e);
    uploaded(e, held.release());
}

std::uint64_t ExtractionRun::Impl::streamAvailable(StreamedFile& s, bool& done)
{
    checkCancelled();
    const std::uint64_t ready = s.copy.ready();
    if (ready > s.shown) {
        s.shown = ready;
        RunEvent ev = RunEvent::of(RunEvent::Kind::Copying);
        ev.done = ready;
        ev.size = s.e.entry.fileSize;
        obs.event(ev);
        if (obs.abortRequested())
            s.copy.stop();
    }
    if (!s.copy.finished())
        return ready;
    CopyOutcome outcome;
    try {
        outcome = s.copy.join();
    } catch (const std::system_error& err) {
        return streamRestart(s, err.code().value());
    }
    if (outcome == CopyOutcome::SourceEnded)
        throw imageEndsInside(s.e);
    if (outcome == CopyOutcome::Stopped) {
        checkCancelled();
        throw StreamStopped{};
    }
    return streamComplete(s, done);
}

// The files copied ahead may hold the room this one needs: they go first, once.
std::uint64_t ExtractionRun::Impl::streamRestart(StreamedFile& s, int code)
{
    if ((code != ENOSPC && code != EDQUOT) || !prefetch.holdsSpace() || s.retried)
        throw localError("Str102", s.fileText, code);
    s.retried = true;
    prefetch.dropAll();
    struct stat st {};
    if (::fstat(s.out.fd(), &st) != 0)
        throw localError("Str102", s.fileText, errno);
    const auto from = std::min<std::uint64_t>(s.e.entry.fileSize, static_cast<std::uint64_t>(st.st_size));
    s.copy.start(from);
    return from;
}

std::uint64_t ExtractionRun::Impl::streamComplete(StreamedFile& s, bool& done)
{
    nameComplete(s.out, s.name, s.replacing, s.fileText);
    fileDone(s.e.entry.fileSize);
    s.complete = done = true;
    // The next files are copied out while the rest of this one goes up.
    prefetchAfter(s.index);
    return s.e.entry.fileSize;
}

} // namespace zivu
