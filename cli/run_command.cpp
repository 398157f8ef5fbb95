// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/host_argument.h"
#include "cli/image_batch.h"
#include "cli/image_open.h"
#include "cli/signal_watch.h"
#include "cli/work_folder.h"
#include "extract/entry_picks.h"
#include "extract/extraction_run.h"
#include "extract/run_preflight.h"
#include "extract/run_texts.h"
#include "image/image_file.h"
#include "image/image_scan.h"
#include "image/names.h"
#include "image/name_check.h"
#include "image/xbe_title.h"
#include "text/engine_error.h"
#include "text/progress_text.h"

#include <QDir>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <optional>
#include <vector>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace zivu::cli {

namespace {

// Terminal side of a run, drawn from its events: on a terminal one line redrawn at most
// ten times a second, else a line for each folder made and each file; a summary at the end.
class TerminalObserver : public RunObserver {
public:
    // imageBytes stands for the total until the run's plan says what it takes.
    TerminalObserver(Mode mode, std::optional<QString> title, std::uint64_t imageBytes, bool quiet, bool resume,
                     const SignalWatch& watch)
        : mode_(mode),
          title_(std::move(title)),
          total_(imageBytes),
          quiet_(quiet),
          resume_(resume),
          tty_(::isatty(STDERR_FILENO) == 1),
          watch_(watch)
    {
        if (tty_ && !quiet_)
            ticker_ = std::thread([this] { tick(); });
    }
    ~TerminalObserver() override { stopTicker(); }
    TerminalObserver(const TerminalObserver&) = delete;
    TerminalObserver& operator=(const TerminalObserver&) = delete;

    Mode mode() override { return mode_; }
    bool abortRequested() override { return watch_.stopping(); }
    bool renameRequested() override { return title_.has_value(); }
    QString renameText() override { return title_.value_or(QString()); }
    // Without --resume there is nobody to ask; the end says how to go on.
    bool resumeExistingFolder() override
    {
        folderExisted_ = true;
        return false;
    }
    bool folderExisted() const { return folderExisted_; }

    // A line of the FTP dialogue, on stderr: a status line drawn there goes first, and
    // comes back at the next drawing.
    void dialogue(bool sent, const QString& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bar_.clear();
        printErr((sent ? QStringLiteral("---> ") : QStringLiteral("<--- ")) + line);
        std::fflush(stderr);
        dirty_ = true;
    }

    void event(const RunEvent& e) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        using K = RunEvent::Kind;
        const MessageTable& msg = MessageTable::builtIn();
        switch (e.kind) {
        case K::Started:
            clock_.start();
            break;
        case K::Planned:
            total_ = e.runTotal;
            break;
        case K::Connecting:
        case K::InGameFolder:
        case K::TitleNotWritten:
        case K::FileResent:
            line(runStatusText(e, msg));
            break;
        case K::Connected:
            line(loggedInText(msg));
            break;
        case K::FolderEntered:
            ++folders_;
            if (e.made)
                line(runStatusText(e, msg));
            break;
        case K::FileStarted:
            file_ = showName(e.path);
            fileSize_ = e.size;
            fileDone_ = 0;
            line(runStatusText(e, msg));
            break;
        case K::FileSkipped:
            ++skipped_;
            skippedBytes_ += e.size;
            runDone_ = e.runDone;
            line(runStatusText(e, msg));
            break;
        case K::FileDone:
        case K::Copying:
        case K::Progress:
        case K::BytesConfirmed:
            counted(e);
            break;
        case K::UploadStarted:
        case K::UploadEnded:
        case K::Finishing:
        case K::Ended:
        case K::Closed:
            break;
        }
    }
    bool acknowledge(const RunEvent& ending) override
    {
        stopTicker();
        bar_.clear();
        ended_ = ending;
        if (quiet_)
            return true;
        // After an abort the command says what a signal did; no box text that asks for OK.
        const QString said = outcomeText(ending, MessageTable::builtIn());
        if (!said.isEmpty())
            printOut(said);
        return true;
    }

    // The run is over, however it ended: the line goes, the summary comes.
    void finish(const RunResult* result)
    {
        stopTicker();
        bar_.clear();
        if (quiet_)
            return;
        const qint64 ms = clock_.isValid() ? clock_.elapsed() : 0;
        const std::uint64_t bytes = mode_ == Mode::Vexlo ? sentBytes_ : localBytes_;
        const MessageTable& msg = MessageTable::builtIn();
        printOut(
            runSummaryText(mode_, files_, folders_, bytes, elapsedText(ms, QLocale::c()), rateText(bytes, ms), msg));
        if (mode_ == Mode::Vexlo && ended_ && result)
            printOut(sizesConfirmedText(result->sizesConfirmed, files_ + skipped_, msg));
        if (resume_ || skipped_ > 0 || (result && result->filesSkipped > 0)) {
            const std::uint64_t skipped = result ? std::max<std::uint64_t>(result->filesSkipped, skipped_) : skipped_;
            const std::uint64_t skippedBytes = result ? std::max<std::uint64_t>(result->bytesSkipped, skippedBytes_)
                                                      : skippedBytes_;
            printOut(resumeFiguresText(skipped, skippedBytes, files_, sentBytes_, msg));
        }
    }

private:
    // The bytes an event counts, locally or on the console; the bar follows.
    void counted(const RunEvent& e)
    {
        using K = RunEvent::Kind;
        switch (e.kind) {
        case K::FileDone:
            if (mode_ != Mode::Vexlo) {
                ++files_;
                localBytes_ += e.size;
                runDone_ = localBytes_;
                fileDone_ = fileSize_;
            }
            break;
        case K::Copying:
            // An upload's line counts what the console took, not the local copy.
            if (mode_ == Mode::Vexlo)
                return;
            fileDone_ = e.done;
            fileSize_ = e.size;
            runDone_ = localBytes_ + e.done;
            break;
        case K::Progress:
            fileDone_ = e.done;
            fileSize_ = e.size;
            if (e.runTotal > 0)
                runDone_ = e.runDone;
            break;
        case K::BytesConfirmed:
            ++files_;
            sentBytes_ += e.size;
            runDone_ = e.runDone;
            fileDone_ = fileSize_;
            break;
        default:
            return;
        }
        bar();
    }
    void line(const QString& text)
    {
        if (quiet_)
            return;
        // Off a terminal the line goes out at once; on one it is the status part of the bar.
        if (tty_) {
            status_ = text;
            bar();
            return;
        }
        printOut(text);
    }
    // The state changed: drawn now unless the last drawing is too recent, then by the ticker.
    void bar()
    {
        if (quiet_ || !tty_ || stopping_) // the ending is being said: the line stays gone
            return;
        dirty_ = true;
        if (!shown_.isValid() || shown_.elapsed() >= kRedrawMs)
            draw();
    }
    // Draws what changed since, and once a second the clock, until the run's end.
    void tick()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(kRedrawMs));
            if (stopping_ || !clock_.isValid() || (shown_.isValid() && shown_.elapsed() < kRedrawMs))
                continue;
            if (dirty_ || !shown_.isValid() || shown_.elapsed() >= 1000)
                draw();
        }
    }
    void stopTicker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (ticker_.joinable())
            ticker_.join();
    }
    void draw()
    {
        dirty_ = false;
        shown_.start();
        const qint64 ms = clock_.elapsed();
        const std::uint64_t total = total_;
        QString text;
        if (file_.isEmpty()) {
            text = status_;
        } else {
            const int filePercent = fileSize_ ? static_cast<int>(fileDone_ * 100 / fileSize_) : 100;
            text = QStringLiteral("%1 %2%").arg(file_.right(40)).arg(filePercent);
        }
        text += QStringLiteral("  %1 of %2  %3 KB/s  %4")
                    .arg(sizeKbText(runDone_), sizeKbText(total), rateText(runDone_, ms),
                         elapsedText(ms, QLocale::c()));
        bar_.draw(text + etaText(runDone_, total, ms));
    }

    Mode mode_;
    std::optional<QString> title_;
    std::uint64_t total_; // bytes the run takes
    bool quiet_;
    bool resume_;
    bool tty_;
    const SignalWatch& watch_;
    TerminalBar bar_;
    bool folderExisted_ = false;
    QElapsedTimer clock_;
    QElapsedTimer shown_;
    std::uint64_t files_ = 0, folders_ = 0, skipped_ = 0;
    std::uint64_t localBytes_ = 0, sentBytes_ = 0, skippedBytes_ = 0;
    std::uint64_t runDone_ = 0;
    std::uint64_t fileDone_ = 0, fileSize_ = 0;
    QString status_, file_;
    std::optional<RunEvent> ended_;

    static constexpr int kRedrawMs = 100; // ten times a second at most
    std::mutex mutex_;                    // the figures above, the drawing, the ticker's flags
    std::condition_variable wake_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::thread ticker_;
};

QString readPassword(bool fromStdin)
{
    std::string line;
    if (fromStdin) {
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return QString::fromStdString(line);
    }
    if (const char* env = std::getenv("ZIVU_PASSWORD"))
        return QString::fromLocal8Bit(env);
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        throw UsageError{"no password: use --password-stdin or ZIVU_PASSWORD"};
    std::fputs("Password: ", tty);
    std::fflush(tty);
    termios old{};
    const bool haveTerm = ::tcgetattr(fileno(tty), &old) == 0;
    if (haveTerm) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fileno(tty), TCSANOW, &quiet);
    }
    char buf[1024];
    const bool got = std::fgets(buf, sizeof buf, tty) != nullptr;
    if (haveTerm)
        ::tcsetattr(fileno(tty), TCSANOW, &old);
    std::fputs("\n", tty);
    std::fclose(tty);
    if (got)
        line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return QString::fromLocal8Bit(line.c_str());
}

struct RunOptions {
    QString image;
    QByteArray outputDir; // the file system's bytes
    std::optional<QString> title;
    bool quiet = false;
    Mode mode = Mode::Local;
    bool consoleCheck = true; // the console's name rules, for an upload
    bool verbose = false;     // the FTP dialogue on stderr
    ConsoleSettings console;
    bool gameDirKnown = false; // given, or made from the image's title
    EntryPicks picks;
};

// The image loaded and scanned, and everything a run would refuse on the way found: done
// before a password is read or a folder is made, so an image that cannot be used costs
// nothing and nothing is sent.
struct CheckedImage {
    LoadedImage image;
    ScanFigures figures;
    NameFindings names;
};

RunRequest requestOf(const RunOptions& o, const CheckedImage* checked)
{
    RunRequest r;
    if (checked) {
        r.image = &checked->image;
        r.names = &checked->names;
    }
    r.mode = o.mode;
    r.partition = o.console.partition;
    if (o.gameDirKnown)
        r.gameDir = o.console.gameDir;
    r.consoleRules = o.consoleCheck;
    r.title = o.title;
    r.picks = o.picks;
    return r;
}

// The first refusal, as the command says it: a title or a path the image lacks is bad usage.
void refuseFirst(const RunRequest& request)
{
    const std::vector<RunRefusal> refusals = runRefusals(request, MessageTable::builtIn());
    if (refusals.empty())
        return;
    const RunRefusal& first = refusals.front();
    if (first.field == RunRefusal::Field::Title || first.field == RunRefusal::Field::Picks)
        throw UsageError{first.error.text(), first.error.key()};
    throw first.error;
}

void checkTitle(const QString& title)
{
    RunRequest r;
    r.title = title;
    refuseFirst(r);
}

// A folder that holds anything is not extracted into unless asked: files of the same name
// would be replaced and stale ones would stay beside the image's. One that is missing, or
// is not a folder, is for makeOutputDir to make or refuse.
void refuseFolderInUse(const QString& dir)
{
    const QByteArray path = nativeArgument(dir);
    DIR* d = ::opendir(path.constData());
    if (!d)
        return;
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    if (!empty)
        throw EngineError(ErrorKind::Usage, MessageTable::builtIn(), QStringLiteral("Str308"), {shownArgument(dir)});
}

CheckedImage checkImage(const RunOptions& o)
{
    const MessageTable& messages = MessageTable::builtIn();
    // What needs no image is refused before it is opened.
    refuseFirst(requestOf(o, nullptr));
    CheckedImage checked{openCheckedImage(o.image), {}, {}};
    ScanResult scan = ScanImage(checked.image, messages);
    if (scan.damage)
        throw EngineError(ErrorKind::Damaged, *scan.damage);
    checked.figures = scan.figures;
    checked.names = std::move(scan.names);
    refuseFirst(requestOf(o, &checked));
    return checked;
}

int runExtraction(const RunOptions& o, const CheckedImage& checked, SignalWatch& watch)
{
    std::signal(SIGPIPE, SIG_IGN);
    TerminalObserver observer(o.mode, o.title, checked.figures.totalBytes, o.quiet, o.console.resume, watch);
    ConsoleSettings console = o.console;
    if (o.verbose)
        console.dialogue = [&observer](bool sent, const QString& line) { observer.dialogue(sent, line); };
    ExtractionRun run(checked.image, checked.figures.totalBytes, o.outputDir, console, observer,
                      MessageTable::builtIn());
    if (o.picks.any())
        run.setSelection(o.picks.selection());
    struct Attached {
        SignalWatch& watch;
        ~Attached() { watch.attach(nullptr); }
    } attached{watch};
    watch.attach(&run);
    RunResult result;
    try {
        result = run.run();
    } catch (...) {
        observer.finish(nullptr);
        if (observer.folderExisted())
            printErr(folderExistsText(MessageTable::builtIn()));
        throw;
    }
    observer.finish(&result);
    switch (result.outcome) {
    case RunOutcome::Extracted:
    case RunOutcome::Uploaded:
        return kExitDone;
    case RunOutcome::Aborted:
        return kExitAborted;
    case RunOutcome::UploadedUnconfirmed:
        return 3; // uploaded, sizes not confirmed by the console
    case RunOutcome::Incomplete:
    case RunOutcome::NoMode:
        return kExitFailed;
    }
    return kExitFailed;
}

// Runs body (which makes the run's folders and removes them again) under the signal
// watch. A signal that came at any point decides the exit code, 128 + its number, and
// whatever the run ended with is said as its consequence.
int underSignalWatch(SignalWatch& watch, const QString& command, bool quiet, const std::function<int()>& body)
{
    int code = kExitFailed;
    QString reason;
    try {
        code = body();
    } catch (const EngineError& e) {
        if (!watch.signal())
            throw;
        reason = e.text().simplified();
    } catch (...) {
        if (!watch.signal())
            throw;
    }
    if (!watch.signal())
        return code;
    // An upload stopped part way is not an extraction: the CLI says what it stopped.
    if (!quiet)
        printOut(command == u"upload" ? uploadInterruptedText(MessageTable::builtIn())
                                      : MessageTable::builtIn().MessageText("Str6"));
    printErr(QStringLiteral("zivu %1: interrupted (%2)").arg(command, watch.signalName()) +
             (reason.isEmpty() ? QString() : QStringLiteral("; ") + reason));
    return watch.exitCode();
}

// The option's whole-number value within [min, max], else a usage error naming it.
int intOption(const OptionParser& parser, const QCommandLineOption& option, int min, int max)
{
    bool ok = false;
    const int v = parser.value(option).toInt(&ok);
    if (!ok || v < min || v > max)
        throw UsageError{"bad --" + option.names().constFirst()};
    return v;
}

QString defaultOutputDir(const QString& image)
{
    // Shown text, so a name that is not UTF-8 still gives a folder name that is.
    const QString base = imageBaseName(shownArgument(image));
    return base.isEmpty() || base == u"." || base == u".." ? QStringLiteral("zivu-output") : base;
}

// Made with its parents, as mkdir -p does; the path's own bytes, made absolute, since a
// name that is not UTF-8 would not survive a round trip through text.
QByteArray makeOutputDir(const QString& dir)
{
    QByteArray path = nativeArgument(dir);
    if (!path.startsWith('/')) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str101"),
                              {dir, QString::fromLocal8Bit(std::strerror(errno))});
        path = QByteArray(cwd) + '/' + path;
    }
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        if (::mkdir(path.left(i).constData(), 0777) != 0 && errno != EEXIST)
            throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str101"),
                              {dir, QString::fromLocal8Bit(std::strerror(errno))});
    }
    struct stat st {};
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str101"),
                          {dir, QString::fromLocal8Bit(std::strerror(ENOTDIR))});
    return path;
}

// One image of several: its failure is said and counted, and the others go on.
void runOne(ImageBatch& batch, qsizetype index, SignalWatch& watch, const std::function<int()>& body)
{
    try {
        const int code = body();
        batch.done(index, watch.signal() ? kExitAborted : code);
    } catch (const EngineError& e) {
        batch.failed(index, e.text().simplified());
    } catch (const UsageError& e) {
        batch.failed(index, e.text);
    } catch (const std::exception& e) {
        batch.failed(index, QString::fromLocal8Bit(e.what()));
    }
}

QStringList shownArguments(const QStringList& args)
{
    QStringList shown;
    for (const QString& a : args)
        shown << shownArgument(a);
    return shown;
}

// The options of extract, declared once for the parser and read back from it.
struct ExtractFlags {
    const QCommandLineOption dir{{"C", "output"},
                                 "Extract into DIR (created when missing; default: the image's name). A DIR that "
                                 "holds anything is refused unless --force is given.",
                                 "DIR"};
    const QCommandLineOption force{"force",
                                   "Extract into a DIR that holds files already, replacing those of the same name (to "
                                   "finish an interrupted extraction, say); files the image lacks stay."};
    const QCommandLineOption title{
        "title",
        "Write TEXT as the title of the extracted DEFAULT.XBE: one line of at most 40 characters (UTF-16 units).",
        "TEXT"};
    const QCommandLineOption quiet{{"q", "quiet"}, "Print nothing but errors."};
    const QCommandLineOption only{"only",
                                  "Extract only this file or folder (a folder with everything below it), written as ls "
                                  "prints it, case ignored; may be repeated. One image only.",
                                  "PATH"};
    const QCommandLineOption skipUpdate{"skip-system-update",
                                        "Leave out the $SystemUpdate folder of the image's root."};

    void addTo(OptionParser& parser) const
    {
        parser.addOptions({dir, force, title, quiet, only, skipUpdate});
        parser.setApplicationDescription(
            "Several images: each goes into a folder of its own named after the image file (inside DIR "
            "with -C), a summary comes at the end.\n"
            "Exit codes: 0 extracted, 1 failed (any image), 2 bad usage, 129/130/143 ended by "
            "SIGHUP/SIGINT/SIGTERM.");
        parser.addPositionalArgument("IMAGE...", "The images to extract.");
    }

    RunOptions read(const OptionParser& parser, const QString& image) const
    {
        RunOptions o;
        o.image = image;
        if (parser.isSet(title)) {
            o.title = parser.value(title);
            checkTitle(*o.title);
        }
        o.quiet = parser.isSet(quiet);
        o.mode = Mode::Local;
        o.picks.only = parser.values(only);
        o.picks.skipSystemUpdate = parser.isSet(skipUpdate);
        // An empty PATH names nothing; taken as it stands it would select nothing and succeed.
        if (o.picks.only.contains(QString()))
            throw UsageError{MessageTable::builtIn().MessageText(QStringLiteral("Str309")), QStringLiteral("Str309")};
        return o;
    }
};

// Each image's own folder, named after it (inside DIR with -C); two that would share one
// are refused before anything is written.
QStringList batchFolders(const QStringList& images, const std::optional<QString>& parent)
{
    QStringList folders;
    QSet<QString> taken;
    for (const QString& image : images) {
        const QString name = defaultOutputDir(image);
        if (taken.contains(name))
            throw UsageError{QStringLiteral("two images would share the folder %1").arg(name)};
        taken.insert(name);
        folders << (parent ? *parent + u'/' + name : name);
    }
    return folders;
}

int extractBatch(const RunOptions& o, const QStringList& images, const QStringList& folders)
{
    ImageBatch batch(QStringLiteral("extract"), shownArguments(images));
    SignalWatch watch;
    for (qsizetype i = 0; i < images.size(); ++i) {
        if (watch.signal()) {
            batch.notRun(i);
            continue;
        }
        runOne(batch, i, watch, [&] {
            RunOptions one = o;
            one.image = images[i];
            const CheckedImage checked = checkImage(one);
            return underSignalWatch(watch, QStringLiteral("extract"), one.quiet, [&] {
                one.outputDir = makeOutputDir(folders[i]);
                return runExtraction(one, checked, watch);
            });
        });
    }
    if (!o.quiet)
        batch.printSummary(false);
    return batch.exitCode(watch.signal() ? watch.exitCode() : 0);
}

// The options of upload, declared once for the parser and read back from it.
struct UploadFlags {
    const QCommandLineOption host{"host",
                                  "The console's FTP server: HOST, HOST:PORT or ftp://[USER@]HOST[:PORT] (port 21 by "
                                  "default; no password or path in the URL).",
                                  "HOST"};
    const QCommandLineOption user{"user", "The FTP login (may come from the --host URL instead; both must agree).",
                                  "USER"};
    const QCommandLineOption partition{"partition", "The folder on the console to change into first (/E/Games, say).",
                                       "PATH"};
    const QCommandLineOption gameDir{
        "game-dir",
        "The game folder made inside it (default: from the image's title, else its file name; one image only).",
        "NAME"};
    const QCommandLineOption title{
        "title",
        "Write TEXT as the title of the uploaded DEFAULT.XBE: one line of at most 40 characters (UTF-16 units).",
        "TEXT"};
    const QCommandLineOption passive{"passive", "Use passive mode (PASV) for the data connections."};
    const QCommandLineOption pwStdin{
        "password-stdin",
        "Read the password from the first line of standard input (else ZIVU_PASSWORD, else a prompt)."};
    const QCommandLineOption dir{{"C", "output"},
                                 "Keep the files on their way in a folder of the run's own inside DIR, removed at the "
                                 "end (default: one in the temporary folder).",
                                 "DIR"};
    const QCommandLineOption connectTimeout{"connect-timeout", "Connection time-out in milliseconds (250).", "MS"};
    const QCommandLineOption replyTimeout{"timeout", "Time limit for every reply and transfer stall, in seconds (30).",
                                          "S"};
    const QCommandLineOption folderPause{"folder-pause",
                                         "Wait after making each folder on the console, in milliseconds (250).", "MS"};
    const QCommandLineOption quiet{{"q", "quiet"}, "Print nothing but errors."};
    const QCommandLineOption noConsoleCheck{
        "no-console-check",
        "Skip the console's name rules (length, characters, case), for servers that are not consoles."};
    const QCommandLineOption skipUpdate{"skip-system-update",
                                        "Leave out the $SystemUpdate folder of the image's root."};
    const QCommandLineOption resume{"resume",
                                    "The game folder may exist on the console already (an upload that was cut): send "
                                    "only the files it lacks, and again whole those it holds at another size."};
    const QCommandLineOption verbose{{"v", "verbose"},
                                     "Print the dialogue with the console on stderr: every command sent and every "
                                     "reply (the password as ****)."};

    void addTo(OptionParser& parser) const
    {
        parser.addOptions({host, user, partition, gameDir, title, passive, pwStdin, dir, connectTimeout, replyTimeout,
                           folderPause, quiet, noConsoleCheck, skipUpdate, resume, verbose});
        parser.setApplicationDescription(
            "Exit codes: 0 uploaded, 1 failed, 2 bad usage, 3 uploaded but the console did not confirm "
            "the sizes, 129/130/143 ended by SIGHUP/SIGINT/SIGTERM. Several images: one game folder "
            "each, a summary at the end; 1 when any failed, else 3 when any was not confirmed.");
        parser.addPositionalArgument("IMAGE...", "The images to upload.");
    }

    RunOptions read(const OptionParser& parser, const QStringList& images) const
    {
        if (images.size() > 1 && parser.isSet(gameDir))
            throw UsageError{"--game-dir takes a single image"};
        for (const auto* required : {&host, &partition}) {
            if (!parser.isSet(*required))
                throw UsageError{"--" + required->names().first() + " is required"};
        }
        RunOptions o;
        o.image = images[0];
        o.mode = Mode::Vexlo;
        readLogin(parser, o.console);
        o.picks.skipSystemUpdate = parser.isSet(skipUpdate);
        o.quiet = parser.isSet(quiet);
        if (parser.isSet(title)) {
            o.title = parser.value(title);
            checkTitle(*o.title);
        }
        o.console.partition = parser.value(partition).toUtf8();
        if (parser.isSet(gameDir)) {
            o.console.gameDir = parser.value(gameDir).toUtf8();
            o.gameDirKnown = true;
        }
        readTransfer(parser, o.console);
        o.verbose = parser.isSet(verbose);
        o.consoleCheck = !parser.isSet(noConsoleCheck);
        return o;
    }

    // The server and the login.
    void readLogin(const OptionParser& parser, ConsoleSettings& console) const
    {
        const HostArgument hostArg = parseHostArgument(parser.value(host));
        // Two different logins are a mistake, not a choice to make silently for the user.
        if (hostArg.user && parser.isSet(user) && *hostArg.user != parser.value(user))
            throw UsageError{"--user and the user in the --host URL differ"};
        if (!hostArg.user && !parser.isSet(user))
            throw UsageError{"--user is required (or a user in an ftp:// --host)"};
        console.host = hostArg.host;
        if (hostArg.port)
            console.port = *hostArg.port;
        console.user = hostArg.user.value_or(parser.value(user)).toUtf8();
    }

    void readTransfer(const OptionParser& parser, ConsoleSettings& console) const
    {
        console.passive = parser.isSet(passive);
        console.resume = parser.isSet(resume);
        if (parser.isSet(connectTimeout))
            console.connectTimeoutMs = intOption(parser, connectTimeout, 1, std::numeric_limits<int>::max());
        if (parser.isSet(replyTimeout))
            console.replyTimeoutMs = intOption(parser, replyTimeout, 1, 3600) * 1000;
        if (parser.isSet(folderPause))
            console.folderPauseMs = intOption(parser, folderPause, 0, 60000);
    }
};

// The game folder, made from the image's title when none was given; a given one was
// checked with the image already.
void deriveGameFolder(RunOptions& one, const CheckedImage& checked)
{
    if (!one.gameDirKnown) {
        one.console.gameDir = derivedGameFolder(checked.figures.title, shownArgument(one.image));
        one.gameDirKnown = true;
        refuseFirst(requestOf(one, &checked));
    }
}

// One image's upload under the signal watch. The local copies live in a folder of the
// run's own, inside -C DIR when given, so no file of the user's there is ever written or
// removed.
int uploadOne(RunOptions& one, const CheckedImage& checked, SignalWatch& watch, const std::optional<QString>& workDir)
{
    return underSignalWatch(watch, QStringLiteral("upload"), one.quiet, [&] {
        const QByteArray parent = workDir ? makeOutputDir(*workDir) : QFile::encodeName(QDir::tempPath());
        const WorkFolder work(parent, workDir ? "zivu-upload-" : "zivu-");
        one.outputDir = work.path();
        return runExtraction(one, checked, watch);
    });
}

// Several images: every one is looked at before the password is asked, so two that would
// share a game folder, or one that cannot go, are known before anything is sent.
class UploadBatch {
public:
    UploadBatch(const RunOptions& o, const QStringList& images)
        : images_(images),
          batch_(QStringLiteral("upload"), shownArguments(images)),
          checked_(static_cast<std::size_t>(images.size())),
          runs_(static_cast<std::size_t>(images.size()), o)
    {}

    // True when any image may go.
    bool check()
    {
        std::map<std::string, qsizetype> folderOf; // the game folders, as the console compares them
        bool anyReady = false;
        for (qsizetype i = 0; i < images_.size(); ++i) {
            RunOptions& one = runs_[static_cast<std::size_t>(i)];
            one.image = images_[i];
            try {
                CheckedImage c = checkImage(one);
                deriveGameFolder(one, c);
                const std::string key = consoleFoldedName(one.console.gameDir.toStdString());
                if (const auto it = folderOf.find(key); it != folderOf.end())
                    throw EngineError(ErrorKind::NameRefused, MessageTable::builtIn(), QStringLiteral("Str587"),
                                      {QString::fromUtf8(one.console.gameDir), shownArgument(images_[it->second])});
                folderOf.emplace(key, i);
                checked_[static_cast<std::size_t>(i)] = std::move(c);
                anyReady = true;
            } catch (const EngineError& e) {
                batch_.failed(i, e.text().simplified());
            }
        }
        return anyReady;
    }

    // Uploads those that passed, one after the other, until a signal comes.
    int run(const QByteArray& password, const std::optional<QString>& workDir, bool quiet)
    {
        SignalWatch watch;
        for (qsizetype i = 0; i < images_.size(); ++i) {
            if (!checked_[static_cast<std::size_t>(i)])
                continue;
            if (watch.signal()) {
                batch_.notRun(i);
                continue;
            }
            RunOptions& one = runs_[static_cast<std::size_t>(i)];
            one.console.password = password;
            runOne(batch_, i, watch,
                   [&] { return uploadOne(one, *checked_[static_cast<std::size_t>(i)], watch, workDir); });
        }
        return summary(quiet, watch.signal() ? watch.exitCode() : 0);
    }

    int summary(bool quiet, int signalCode)
    {
        if (!quiet)
            batch_.printSummary(false);
        return batch_.exitCode(signalCode);
    }

private:
    const QStringList& images_;
    ImageBatch batch_;
    std::vector<std::optional<CheckedImage>> checked_;
    std::vector<RunOptions> runs_;
};

} // namespace

int extractCommand(const QStringList& args)
{
    OptionParser parser;
    const ExtractFlags flags;
    flags.addTo(parser);
    if (!parseOrHelp(parser, args,
                     "extract IMAGE... [-C DIR] [--force] [--only PATH]... [--skip-system-update] [--title TEXT] "
                     "[--quiet]",
                     -1))
        return kExitDone;
    const QStringList images = parser.positionalArguments();
    RunOptions o = flags.read(parser, images[0]);
    const std::optional<QString> dir = parser.isSet(flags.dir) ? std::optional(parser.value(flags.dir)) : std::nullopt;
    if (images.size() == 1) {
        const QString folder = dir.value_or(defaultOutputDir(o.image));
        if (!parser.isSet(flags.force))
            refuseFolderInUse(folder);
        const CheckedImage checked = checkImage(o);
        SignalWatch watch;
        return underSignalWatch(watch, QStringLiteral("extract"), o.quiet, [&] {
            o.outputDir = makeOutputDir(folder);
            return runExtraction(o, checked, watch);
        });
    }
    if (!o.picks.only.isEmpty())
        throw UsageError{"--only takes a single image"};
    const QStringList folders = batchFolders(images, dir);
    // Every folder before the first image is written to.
    if (!parser.isSet(flags.force)) {
        for (const QString& folder : folders)
            refuseFolderInUse(folder);
    }
    return extractBatch(o, images, folders);
}

int uploadCommand(const QStringList& args)
{
    OptionParser parser;
    const UploadFlags flags;
    flags.addTo(parser);
    if (!parseOrHelp(parser, args,
                     "upload IMAGE... --host HOST[:PORT]|ftp://[USER@]HOST[:PORT] [--user USER] --partition PATH "
                     "[--game-dir NAME] "
                     "[--skip-system-update] [--title TEXT] [--passive] [--resume] [--password-stdin] [--verbose]",
                     -1))
        return kExitDone;
    const QStringList images = parser.positionalArguments();
    RunOptions o = flags.read(parser, images);
    const std::optional<QString> workDir = parser.isSet(flags.dir) ? std::optional(parser.value(flags.dir))
                                                                   : std::nullopt;
    const bool pwStdin = parser.isSet(flags.pwStdin);
    // An empty --game-dir is refused as before, not taken as "derive one".
    if (parser.isSet(flags.gameDir) && o.console.gameDir.isEmpty())
        refuseFirst(requestOf(o, nullptr));
    if (images.size() == 1) {
        const CheckedImage checked = checkImage(o);
        deriveGameFolder(o, checked);
        o.console.password = readPassword(pwStdin).toUtf8();
        // From here on a signal ends the run the clean way; the prompt before stays plain.
        SignalWatch watch;
        return uploadOne(o, checked, watch, workDir);
    }
    UploadBatch batch(o, images);
    if (!batch.check())
        return batch.summary(o.quiet, 0);
    return batch.run(readPassword(pwStdin).toUtf8(), workDir, o.quiet);
}

} // namespace zivu::cli

namespace zivu::cli {

// The password as upload reads it, for the other commands that log in.
QString readConsolePassword(bool fromStdin)
{
    return readPassword(fromStdin);
}

} // namespace zivu::cli
