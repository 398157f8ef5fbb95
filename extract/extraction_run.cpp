#include "extract/extraction_run.h"

#include "extract/file_copy.h"
#include "extract/file_prefetch.h"
#include "extract/ftp_client.h"
#include "extract/local_tree.h"
#include "extract/upload_check.h"
#include "image/directory_walk.h"
#include "image/names.h"
#include "image/xbe_title.h"
#include "text/engine_error.h"
#include "text/progress_text.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zivu {

namespace {

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// The PORT or PASV of a file goes before its copy only when the copy is short: a console
// keeps the data connection it set up waiting for a limited time (pyftpdlib: 30 s).
constexpr std::uint64_t kPrepareMaxBytes = 16u << 20;

// Closes on every path; the partial file is removed unless release() kept it.
class OutputFile {
public:
    OutputFile(QByteArray path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~OutputFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (removeOnDrop_)
            ::unlink(path_.constData());
    }
    int fd() const { return fd_; }
    // Closes and reports the close's error (a full disk may show only here).
    int close()
    {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
    void keep() { removeOnDrop_ = false; }

private:
    QByteArray path_;
    int fd_;
    bool removeOnDrop_ = true;
};

class ScopeClose {
public:
    explicit ScopeClose(int fd) : fd_(fd) {}
    ~ScopeClose() { ::close(fd_); }
    ScopeClose(const ScopeClose&) = delete;
    ScopeClose& operator=(const ScopeClose&) = delete;

private:
    int fd_;
};

// Every file entry's data, in the order the walk meets them.
class FileOrder : public WalkVisitor {
public:
    explicit FileOrder(const LoadedImage& image) : image_(image) {}
    std::vector<FileSpan> files;
    void onFile(const WalkEntry& e) override
    {
        files.push_back({image_.offsetOf(e.entry.startSector), e.entry.fileSize});
    }

private:
    const LoadedImage& image_;
};

} // namespace

struct ExtractionRun::Impl : WalkVisitor, TransferProgress {
    Impl(LoadedImage img, std::uint64_t total, QString out, ConsoleSettings settings,
         RunObserver& o, const MessageTable& m)
        : image(std::move(img)), totalBytes(total), outputDir(QFile::encodeName(out)),
          console(std::move(settings)), obs(o), msg(m), ftp(m), check(ftp, m) {}

    LoadedImage image;
    const std::uint64_t totalBytes;
    const QByteArray outputDir;
    const ConsoleSettings console;
    RunObserver& obs;
    const MessageTable& msg;
    FtpClient ftp;
    UploadCheck check;
    RangeCopier copier;
    FilePrefetch prefetch;
    std::size_t fileIndex = 0; // of the entry the file step is on
    std::atomic<bool> cancelled{false};

    QByteArray localPath;
    std::uint64_t bytesSent = 0;
    std::uint64_t currentFileSize = 0;
    bool uploading = true; // what the last file step read of the mode
    QElapsedTimer fileTimer;
    double currentSpeed = 0;
    QLocale locale;

    RunResult run();
    void prepareConsole();
    RunResult endOfRun();
    RunResult abortEnding();

    void checkCancelled() const
    {
        if (cancelled.load())
            throw EngineError(msg.MessageText("Str105"));
    }
    void requireSafeName(const WalkEntry& e) const
    {
        if (!isSafeEntryName(e.entry.name))
            throw EngineError(msg.format("Str100", {showName(e.path)}));
    }
    QByteArray nameBytes(const WalkEntry& e) const
    {
        return QByteArray(e.entry.name.data(), static_cast<qsizetype>(e.entry.name.size()));
    }
    void prefetchAfter(std::size_t index);
    void deleteUploaded(const QByteArray& localFile);

    void pause(int ms) const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            checkCancelled();
            QThread::msleep(static_cast<unsigned long>(std::min<qint64>(20, ms - t.elapsed())));
        }
    }

    // The walk's user parts.
    bool stopRequested() override
    {
        checkCancelled();
        return obs.abortRequested();
    }
    void onDirectory(const WalkEntry& e) override;
    void onFile(const WalkEntry& e) override;
    void onLeave(const WalkEntry& dir) override;
    void onEnd() override {}

    // The upload's work events.
    void workBegin(std::uint64_t) override
    {
        fileTimer.start();
        obs.workBegin(currentFileSize / 1024);
    }
    void work(std::uint64_t count) override
    {
        if (obs.abortRequested())
            return;
        const double seconds = static_cast<double>(fileTimer.elapsed()) / 1000.0;
        if (seconds > 0)
            currentSpeed = static_cast<double>(count) / 1024.0 / seconds;
        obs.work(count / 1024, uploadPanelText(count, currentFileSize),
                 speedText(currentSpeed, locale) + QStringLiteral(" KBps"));
    }
    void workEnd() override
    {
        currentSpeed = 0;
        obs.workEnd();
    }
};

void ExtractionRun::Impl::prepareConsole()
{
    obs.statusText(QStringLiteral("Connecting to Xbox..."));
    FtpLogin login;
    login.host = console.host;
    login.port = console.port;
    login.user = console.user;
    login.password = console.password;
    login.connectTimeoutMs = console.connectTimeoutMs;
    login.replyTimeoutMs = console.replyTimeoutMs;
    login.passive = console.passive;
    ftp.connectAndLogin(login);
    if (!ftp.isConnected())
        return;
    obs.panel1Text(msg.MessageText("Str25"));
    obs.statusText(msg.MessageText("Str27"));
    ftp.changeDir(console.partition);
    ftp.makeDir(console.gameDir);
    ftp.changeDir(console.gameDir);
    obs.panel1Text(QStringLiteral("PWD: ") + ftp.shownText(ftp.printWorkingDir()));
}

void ExtractionRun::Impl::onDirectory(const WalkEntry& e)
{
    requireSafeName(e);
    const QByteArray folder = joinPath(localPath, e.entry.name);
    struct stat st {};
    if (::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (::mkdir(folder.constData(), 0777) != 0)
            throw EngineError(msg.MessageText("Str1") + pathText(folder) + msg.MessageText("Str2"));
        obs.statusText(msg.MessageText("Str3") + u' ' + showName(e.entry.name) + QStringLiteral("..."));
    }
    localPath = folder;
    if (ftp.isConnected())
        check.settle(); // while the console is still in the last file's folder
    check.enterFolder();
    if (!obs.abortRequested() && obs.extractionMode() == 1) {
        ftp.makeDir(nameBytes(e));
        pause(console.folderPauseMs);
        ftp.changeDir(nameBytes(e));
    }
}

// While a file goes to the console, the next ones are copied out of the image: on a fast
// link the copy would otherwise hold up every upload.
void ExtractionRun::Impl::prefetchAfter(std::size_t index)
{
    if (!prefetch.hasPlan()) {
        FileOrder order(image);
        try {
            walkTree(image, order, msg);
        } catch (const EngineError&) {
            // Damage further on: the run meets it in its own walk.
        }
        prefetch.setPlan(std::move(order.files), image.file->fd(), outputDir);
    }
    prefetch.startAfter(index);
}

void ExtractionRun::Impl::deleteUploaded(const QByteArray& localFile)
{
    // The name goes now; the last close, which frees the pages, is the prefetch thread's.
    const int keep = ::open(localFile.constData(), O_RDONLY | O_CLOEXEC);
    ::unlink(localFile.constData());
    if (keep >= 0)
        prefetch.release(keep);
}

void ExtractionRun::Impl::onFile(const WalkEntry& e)
{
    const std::size_t index = fileIndex++;
    requireSafeName(e);
    const QByteArray localFile = joinPath(localPath, e.entry.name);
    const QString fileText = pathText(localFile);
    const std::uint64_t size = e.entry.fileSize;

    obs.statusText(msg.MessageText("Str5") + u' ' + showName(e.entry.name) + QStringLiteral(" (") +
                   QString::number(size) + QStringLiteral(") bytes..."));
    const std::uint64_t pos = image.offsetOf(e.entry.startSector);
    // The console sets up the data connection while the file is copied out.
    if (uploading && size <= kPrepareMaxBytes && ftp.isConnected())
        ftp.prepareStore();
    int fd = prefetch.claim(index, pos, size, localFile);
    if (fd < 0) {
        fd = ::open(localFile.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            throw EngineError(msg.format("Str101", {fileText, errnoText(errno)}));
    }
    OutputFile out(localFile, fd);

    // Goes on after what the file holds: a claimed file's head, or what a refused write left.
    const auto copyRest = [&] {
        struct stat st {};
        if (::fstat(out.fd(), &st) != 0)
            throw std::system_error(errno, std::generic_category());
        const auto have = std::min(size, static_cast<std::uint64_t>(st.st_size));
        return copier.copy(image.file->fd(), pos + have, size - have, out.fd(), [this] {
            checkCancelled();
            return obs.abortRequested();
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
        throw EngineError(msg.format("Str102", {fileText, errnoText(err.code().value())}));
    }
    if (copied == CopyOutcome::SourceEnded)
        throw EngineError(msg.format("Str103", {fileText}));
    if (const int err = out.close())
        throw EngineError(msg.format("Str102", {fileText, errnoText(err)}));
    out.keep();
    if (copied == CopyOutcome::Stopped)
        return; // the partial file stays; the stop check ends the run next
    obs.extractionProgress(size / 1024);

    if (isDefaultXbeName(e.entry.name) && obs.renameRequested()) {
        const QString title = obs.renameText();
        if (!title.isEmpty())
            WriteXbeTitle(fileText, title, msg);
    }

    uploading = obs.extractionMode() == 1;
    if (uploading) {
        currentFileSize = size;
        prefetchAfter(index);
        {
            const int in = ::open(localFile.constData(), O_RDONLY | O_CLOEXEC);
            if (in < 0)
                throw EngineError(msg.format("Str79", {fileText, errnoText(errno)}));
            const ScopeClose closeIn(in);
            check.settle();
            ftp.store(in, fileText, nameBytes(e), *this);
        }
        check.stored(nameBytes(e), showName(e.path), size);
        bytesSent += size;
        deleteUploaded(localFile);
    }
}

void ExtractionRun::Impl::onLeave(const WalkEntry& dir)
{
    localPath = parentPath(localPath);
    if (ftp.isConnected()) {
        check.leaveFolder();
        ftp.changeDirUp();
        prefetch.removeFolder(joinPath(localPath, dir.entry.name)); // only an emptied folder goes
    }
}

RunResult ExtractionRun::Impl::endOfRun()
{
    prefetch.dropAll();
    RunResult result;
    result.bytesSent = bytesSent;
    const int mode = obs.extractionMode();
    if (mode == 0) {
        obs.clockStopped();
        obs.informationBox(msg.MessageText("Str31"));
        obs.statusText(msg.MessageText("Str32"));
        result.outcome = RunOutcome::Extracted;
    } else if (mode == 1) {
        obs.clockStopped();
        if (ftp.isConnected())
            check.leaveFolder(); // the game folder's files
        result.sizesConfirmed = check.confirmed();
        if (bytesSent == totalBytes && ftp.isConnected()) {
            ftp.disconnect();
            // No success text for sizes the console could not confirm.
            const bool confirmed = check.unconfirmed() == 0;
            const QString unconfirmed = msg.format("Str111", {QString::number(check.unconfirmed())});
            obs.panel1Text(msg.MessageText("Str33"));
            obs.statusText(confirmed ? msg.MessageText("Str34") : unconfirmed);
            obs.speedCleared();
            obs.informationBox(confirmed ? msg.MessageText("Str38") : unconfirmed);
            result.outcome = confirmed ? RunOutcome::Uploaded : RunOutcome::UploadedUnconfirmed;
        } else {
            const std::uint64_t missing = totalBytes > bytesSent ? totalBytes - bytesSent : 0;
            obs.statusText(msg.format("Str104", {QString::number(missing)}));
            result.outcome = RunOutcome::Incomplete;
        }
    }
    ftp.disconnect();
    obs.barsReset(true, false, true);
    return result;
}

RunResult ExtractionRun::Impl::abortEnding()
{
    prefetch.dropAll();
    if (ftp.isConnected())
        ftp.disconnect();
    obs.statusText(msg.MessageText("Str41"));
    obs.panel1Text(msg.MessageText("Str41"));
    obs.barsReset(true, true, true);
    obs.speedCleared();
    obs.clockStopped();
    RunResult result;
    result.outcome = RunOutcome::Aborted;
    result.bytesSent = bytesSent;
    result.abortConfirmed =
        obs.informationBox(msg.MessageText("Str6") + u'\n' + msg.MessageText("Str7"));
    return result;
}

RunResult ExtractionRun::Impl::run()
{
    localPath = outputDir;
    check.start();
    bytesSent = 0;
    fileIndex = 0;
    prefetch.dropAll();
    obs.clockStarted();
    obs.abortEnabled();
    try {
        if (obs.extractionMode() == 1)
            prepareConsole();
        const VolumeDescriptor v = readVolumeDescriptor(*image.file, image.partitionStart, msg);
        image.rootSector = v.rootSector;
        image.rootSize = v.rootSize;
        if (walkTree(image, *this, msg) == WalkOutcome::Stopped)
            return abortEnding();
        return endOfRun();
    } catch (...) {
        prefetch.dropAll();
        ftp.disconnect();
        throw;
    }
}

ExtractionRun::ExtractionRun(LoadedImage image, std::uint64_t totalBytes, QString outputDir,
                             ConsoleSettings console, RunObserver& observer,
                             const MessageTable& messages)
    : impl_(std::make_unique<Impl>(std::move(image), totalBytes, std::move(outputDir),
                                   std::move(console), observer, messages)) {}

ExtractionRun::~ExtractionRun() = default;

RunResult ExtractionRun::run() { return impl_->run(); }

// Every call is forwarded: a second cancel() cuts the cleanup of a STOR the first one cut.
void ExtractionRun::cancel()
{
    impl_->cancelled.store(true);
    impl_->ftp.cancel();
}

} // namespace zivu
