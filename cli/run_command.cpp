#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "extract/extraction_run.h"
#include "image/image_scan.h"
#include "image/xbe_title.h"
#include "text/engine_error.h"
#include "text/progress_text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace zivu::cli {

namespace {

std::atomic<bool> gInterrupted{false};
// The first Ctrl-C asks for the abort ending; a second one, while an upload still runs to
// its end, stops the process at once.
extern "C" void onInterrupt(int)
{
    gInterrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
}

// Terminal side of a run: a one-line bar on a terminal, plain lines otherwise.
class TerminalObserver : public RunObserver {
public:
    TerminalObserver(int mode, std::optional<QString> title, const ScanFigures& figures, bool quiet)
        : mode_(mode), title_(std::move(title)), figures_(figures), quiet_(quiet),
          tty_(::isatty(STDERR_FILENO) == 1) {}

    int extractionMode() override { return mode_; }
    bool abortRequested() override { return gInterrupted.load(); }
    bool renameRequested() override { return title_.has_value(); }
    QString renameText() override { return title_.value_or(QString()); }

    void statusText(const QString& text) override { line(text); }
    void panel1Text(const QString& text) override
    {
        if (!text.contains(u'/') || text.startsWith(QStringLiteral("PWD")))
            line(text);
    }
    void clockStarted() override { clock_.start(); }
    void clockStopped() override {}
    void abortEnabled() override {}
    void extractionProgress(std::uint64_t fileKb) override
    {
        ++files_;
        doneKb_ += fileKb;
        bar();
    }
    void workBegin(std::uint64_t) override {}
    void work(std::uint64_t, const QString& panel, const QString& speed) override
    {
        panel_ = panel;
        speed_ = speed;
        bar();
    }
    void workEnd() override { panel_.clear(); }
    void speedCleared() override { speed_.clear(); }
    void barsReset(bool, bool, bool) override {}
    bool informationBox(const QString& text) override
    {
        clearBar();
        if (!quiet_)
            printOut(text);
        return true;
    }

    void finish() { clearBar(); }

private:
    void line(const QString& text)
    {
        if (quiet_ || tty_) {
            status_ = text;
            bar();
            return;
        }
        printOut(text);
    }
    void bar()
    {
        if (quiet_ || !tty_)
            return;
        if (shown_.isValid() && shown_.elapsed() < 100)
            return;
        shown_.start();
        const std::uint64_t totalKb = figures_.totalKb();
        const int width = 24;
        const int filled = totalKb ? static_cast<int>(doneKb_ * width / totalKb) : width;
        QString text = QStringLiteral("\r[%1%2] %3/%4 files  %5 Kb / %6 Kb  %7  %8  %9")
                           .arg(QString(filled, u'#'), QString(width - filled, u'.'))
                           .arg(files_).arg(figures_.files).arg(doneKb_).arg(totalKb)
                           .arg(speed_, elapsedText(clock_.elapsed(), QLocale()),
                                status_.left(40));
        const QByteArray b = text.toUtf8() + "\x1b[K";
        std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
        std::fflush(stderr);
        barShown_ = true;
    }
    void clearBar()
    {
        if (barShown_) {
            std::fputs("\r\x1b[K", stderr);
            barShown_ = false;
        }
    }

    int mode_;
    std::optional<QString> title_;
    ScanFigures figures_;
    bool quiet_;
    bool tty_;
    bool barShown_ = false;
    QElapsedTimer clock_;
    QElapsedTimer shown_;
    std::int64_t files_ = 0;
    std::uint64_t doneKb_ = 0;
    QString status_, panel_, speed_;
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
    termios old {};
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
    QString outputDir;
    std::optional<QString> title;
    bool quiet = false;
    int mode = 0;
    ConsoleSettings console;
};

int runExtraction(const RunOptions& o)
{
    if (o.title && static_cast<std::size_t>(o.title->size()) > kXbeTitleUnits)
        throw UsageError{QStringLiteral("--title holds at most %1 characters").arg(kXbeTitleUnits)};
    const LoadedImage image = openCheckedImage(o.image);
    const ScanResult scan = ScanImage(image, MessageTable::builtIn());
    if (scan.damage)
        throw EngineError(*scan.damage);

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGPIPE, SIG_IGN);
    TerminalObserver observer(o.mode, o.title, scan.figures, o.quiet);
    ExtractionRun run(image, scan.figures.totalBytes, o.outputDir, o.console, observer,
                      MessageTable::builtIn());
    RunResult result;
    try {
        result = run.run();
    } catch (...) {
        observer.finish();
        throw;
    }
    observer.finish();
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

// The option's whole-number value within [min, max], else a usage error naming it.
int intOption(const QCommandLineParser& parser, const QCommandLineOption& option, int min, int max)
{
    bool ok = false;
    const int v = parser.value(option).toInt(&ok);
    if (!ok || v < min || v > max)
        throw UsageError{"bad --" + option.names().constFirst()};
    return v;
}

QString defaultOutputDir(const QString& image)
{
    return QFileInfo(image).completeBaseName().isEmpty() ? QStringLiteral("zivu-output")
                                                         : QFileInfo(image).completeBaseName();
}

QString makeOutputDir(const QString& dir)
{
    if (!QDir().mkpath(dir))
        throw EngineError(MessageTable::builtIn().format("Str101", {dir, "cannot create the folder"}));
    return QDir(dir).absolutePath();
}

} // namespace

int extractCommand(const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption dir("C", "Extract into DIR (created when missing; default: the image's name).", "DIR");
    const QCommandLineOption title("title", "Write TEXT as the title of the extracted DEFAULT.XBE.", "TEXT");
    const QCommandLineOption quiet({"q", "quiet"}, "Print nothing but errors.");
    parser.addOptions({dir, title, quiet});
    parser.addPositionalArgument("IMAGE", "The image to extract.");
    if (!parseOrHelp(parser, args, "extract IMAGE [-C DIR] [--title TEXT] [--quiet]", 1))
        return kExitDone;
    RunOptions o;
    o.image = parser.positionalArguments()[0];
    if (parser.isSet(title))
        o.title = parser.value(title);
    o.quiet = parser.isSet(quiet);
    o.mode = 0;
    o.outputDir = makeOutputDir(parser.isSet(dir) ? parser.value(dir) : defaultOutputDir(o.image));
    return runExtraction(o);
}

int uploadCommand(const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption host("host", "The console's FTP server, HOST or HOST:PORT (port 21 by default).", "HOST[:PORT]");
    const QCommandLineOption user("user", "The FTP login.", "USER");
    const QCommandLineOption partition("partition", "The folder on the console to change into first (E:/Games, say).", "PATH");
    const QCommandLineOption gameDir("game-dir", "The game folder made inside it.", "NAME");
    const QCommandLineOption title("title", "Write TEXT as the title of the uploaded DEFAULT.XBE.", "TEXT");
    const QCommandLineOption passive("passive", "Use passive mode (PASV) for the data connections.");
    const QCommandLineOption pwStdin("password-stdin", "Read the password from the first line of standard input (else ZIVU_PASSWORD, else a prompt).");
    const QCommandLineOption dir("C", "Local work folder for the files on their way (default: a temporary folder).", "DIR");
    const QCommandLineOption connectTimeout("connect-timeout", "Connection time-out in milliseconds (250).", "MS");
    const QCommandLineOption replyTimeout("timeout", "Time limit for every reply and transfer stall, in seconds (30).", "S");
    const QCommandLineOption folderPause("folder-pause", "Wait after making each folder on the console, in milliseconds (250).", "MS");
    const QCommandLineOption quiet({"q", "quiet"}, "Print nothing but errors.");
    parser.addOptions({host, user, partition, gameDir, title, passive, pwStdin, dir, connectTimeout,
                       replyTimeout, folderPause, quiet});
    parser.addPositionalArgument("IMAGE", "The image to upload.");
    if (!parseOrHelp(parser, args,
                     "upload IMAGE --host HOST[:PORT] --user USER --partition PATH --game-dir NAME "
                     "[--title TEXT] [--passive] [--password-stdin]",
                     1))
        return kExitDone;
    for (const auto* required : {&host, &user, &partition, &gameDir}) {
        if (!parser.isSet(*required))
            throw UsageError{"--" + required->names().first() + " is required"};
    }
    RunOptions o;
    o.image = parser.positionalArguments()[0];
    o.mode = 1;
    o.quiet = parser.isSet(quiet);
    if (parser.isSet(title))
        o.title = parser.value(title);
    QString h = parser.value(host);
    const qsizetype colon = h.lastIndexOf(u':');
    if (colon > 0 && h.indexOf(u':') == colon) {
        bool ok = false;
        const uint port = h.mid(colon + 1).toUInt(&ok);
        if (!ok || port == 0 || port > 65535)
            throw UsageError{"bad port in --host"};
        o.console.port = static_cast<quint16>(port);
        h = h.left(colon);
    }
    o.console.host = h;
    o.console.user = parser.value(user).toUtf8();
    o.console.partition = parser.value(partition).toUtf8();
    o.console.gameDir = parser.value(gameDir).toUtf8();
    o.console.passive = parser.isSet(passive);
    if (parser.isSet(connectTimeout))
        o.console.connectTimeoutMs = intOption(parser, connectTimeout, 1, std::numeric_limits<int>::max());
    if (parser.isSet(replyTimeout))
        o.console.replyTimeoutMs = intOption(parser, replyTimeout, 1, 3600) * 1000;
    if (parser.isSet(folderPause))
        o.console.folderPauseMs = intOption(parser, folderPause, 0, 60000);
    o.console.password = readPassword(parser.isSet(pwStdin)).toUtf8();
    std::optional<QTemporaryDir> work;
    if (parser.isSet(dir)) {
        o.outputDir = makeOutputDir(parser.value(dir));
    } else {
        work.emplace();
        if (!work->isValid())
            throw EngineError(MessageTable::builtIn().format("Str101", {work->path(), work->errorString()}));
        o.outputDir = work->path();
    }
    return runExtraction(o);
}

} // namespace zivu::cli
