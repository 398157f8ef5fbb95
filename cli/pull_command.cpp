// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/host_argument.h"
#include "cli/signal_watch.h"
#include "extract/pull_run.h"
#include "image/image_convert.h"
#include "image/names.h"
#include "text/engine_error.h"
#include "text/message_table.h"
#include "text/progress_text.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace zivu::cli {

QString readConsolePassword(bool fromStdin);

namespace {

// The terminal side of a pull, as upload draws its run: on a terminal one line on stderr,
// redrawn at most ten times a second; off one, a line per file on stdout; a summary at the end.
class PullLines : public PullObserver {
public:
    explicit PullLines(bool quiet) : quiet_(quiet), tty_(::isatty(STDERR_FILENO) == 1) {}

    void connecting() override
    {
        clock_.start();
        line(MessageTable::builtIn().MessageText(QStringLiteral("Str25")));
    }
    void listed(std::uint64_t files, std::uint64_t folders, std::uint64_t bytes) override
    {
        total_ = bytes;
        line(MessageTable::builtIn().format(
            QStringLiteral("Str714"), {QString::number(files), QString::number(folders), QString::number(bytes)}));
    }
    void fileStarted(const QString& path, std::uint64_t size) override
    {
        file_ = path;
        fileSize_ = size;
        fileDone_ = 0;
        if (!tty_)
            line(MessageTable::builtIn().format(QStringLiteral("Str713"), {path, QString::number(size)}));
        draw(true);
    }
    void fileProgress(std::uint64_t bytes) override
    {
        fileDone_ = bytes;
        draw(false);
    }
    void fileDone() override
    {
        ++files_;
        doneBytes_ += fileSize_;
        fileDone_ = 0;
        fileSize_ = 0;
        draw(false);
    }
    void compressing() override
    {
        file_.clear();
        line(MessageTable::builtIn().MessageText(QStringLiteral("Str717")));
    }

    void dialogue(bool sent, const QString& text)
    {
        std::lock_guard lock(mutex_);
        bar_.clear();
        printErr((sent ? QStringLiteral("---> ") : QStringLiteral("<--- ")) + text);
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        bar_.clear();
    }

    void summary(const PullResult& r)
    {
        clear();
        if (quiet_)
            return;
        const MessageTable& msg = MessageTable::builtIn();
        const qint64 ms = clock_.isValid() ? clock_.elapsed() : 0;
        for (const QString& name : r.written)
            printOut(name);
        if (!r.hasXbe)
            printOut(msg.MessageText(QStringLiteral("Str718")));
        else
            printOut(msg.format(QStringLiteral("Str715"), {shownImageText(r.title)}));
        printOut(msg.format(QStringLiteral("Str716"),
                            {QString::number(r.files), QString::number(r.folders), QString::number(r.bytes),
                             elapsedText(ms, QLocale::c()), rateText(r.bytes, ms), QString::number(r.imageSize)}));
    }

private:
    void line(const QString& text)
    {
        if (quiet_)
            return;
        std::lock_guard lock(mutex_);
        bar_.clear();
        if (tty_)
            printErr(text);
        else
            printOut(text);
    }
    void draw(bool force)
    {
        if (quiet_ || !tty_)
            return;
        std::lock_guard lock(mutex_);
        if (!force && shown_.isValid() && shown_.elapsed() < 100)
            return;
        shown_.start();
        const qint64 ms = clock_.elapsed();
        const std::uint64_t done = doneBytes_ + fileDone_;
        const int percent = fileSize_ ? static_cast<int>(fileDone_ * 100 / fileSize_) : 100;
        const QString text = QStringLiteral("%1 %2%  %3 of %4  %5 KB/s  %6")
                                 .arg(file_.right(40))
                                 .arg(percent)
                                 .arg(sizeKbText(done), sizeKbText(total_), rateText(done, ms),
                                      elapsedText(ms, QLocale::c()));
        bar_.draw(text + etaText(done, total_, ms));
    }

    const bool quiet_;
    const bool tty_;
    std::mutex mutex_;
    TerminalBar bar_;
    QElapsedTimer clock_, shown_;
    QString file_;
    std::uint64_t total_ = 0, files_ = 0, doneBytes_ = 0, fileDone_ = 0, fileSize_ = 0;
};

[[noreturn]] void usage(const char* key, const QStringList& args = {})
{
    throw UsageError{MessageTable::builtIn().format(QString::fromLatin1(key), args), QString::fromLatin1(key)};
}

struct PullOptions {
    const QCommandLineOption host{"host",
                                  "The console's FTP server: HOST, HOST:PORT or ftp://[USER@]HOST[:PORT] (port 21 by "
                                  "default; no password or path in the URL).",
                                  "HOST"};
    const QCommandLineOption user{"user", "The FTP login (may come from the --host URL instead; both must agree).",
                                  "USER"};
    const QCommandLineOption partition{"partition", "The folder on the console to change into first (/E/Games, say).",
                                       "PATH"};
    const QCommandLineOption gameDir{"game-dir", "The game folder inside it to bring back.", "NAME"};
    const QCommandLineOption format{"format", "plain, cci or cso; by default from IMAGE's extension.", "FORMAT"};
    const QCommandLineOption passive{"passive", "Use passive mode (PASV) for the data connections."};
    const QCommandLineOption pwStdin{
        "password-stdin",
        "Read the password from the first line of standard input (else ZIVU_PASSWORD, else a prompt)."};
    const QCommandLineOption connectTimeout{"connect-timeout", "Connection time-out in milliseconds (250).", "MS"};
    const QCommandLineOption replyTimeout{"timeout", "Time limit for every reply and transfer stall, in seconds (30).",
                                          "S"};
    const QCommandLineOption quiet{{"q", "quiet"}, "Print nothing but errors."};
    const QCommandLineOption verbose{{"v", "verbose"},
                                     "Print the dialogue with the console on stderr: every command sent and every "
                                     "reply (the password as ****)."};

    void addTo(OptionParser& parser) const
    {
        parser.addOptions(
            {host, user, partition, gameDir, format, passive, pwStdin, connectTimeout, replyTimeout, quiet, verbose});
        parser.setApplicationDescription(
            "Lists the game folder's tree once, lays the image out from the names and sizes as pack does, then "
            "fetches every file straight into its place. The image gets its name only once complete; an existing "
            "file is never replaced. Exit codes: 0 pulled, 1 failed (no image), 2 bad usage, 129/130/143 ended by "
            "SIGHUP/SIGINT/SIGTERM.");
        parser.addPositionalArgument("IMAGE", "The image to write (a new file).");
    }
};

ImageFormat formatOf(const OptionParser& parser, const PullOptions& o, const QString& image)
{
    if (!parser.isSet(o.format))
        return formatForName(image);
    const QString f = parser.value(o.format).toLower();
    if (f == "plain" || f == "iso" || f == "xiso")
        return ImageFormat::Plain;
    if (f == "cci")
        return ImageFormat::Cci;
    if (f == "cso")
        return ImageFormat::Cso;
    usage("Str724", {parser.value(o.format)});
}

// The console's side of the request: where it is, who logs in, which folder comes back.
void readConsoleSide(const OptionParser& parser, const PullOptions& o, PullRequest& request)
{
    const HostArgument hostArg = parseHostArgument(parser.value(o.host));
    if (hostArg.user && parser.isSet(o.user) && *hostArg.user != parser.value(o.user))
        usage("Str721");
    if (!hostArg.user && !parser.isSet(o.user))
        usage("Str722");
    if (parser.value(o.gameDir).isEmpty() || parser.value(o.gameDir).contains(u'/'))
        usage("Str723");
    request.login.host = hostArg.host;
    if (hostArg.port)
        request.login.port = *hostArg.port;
    request.login.user = hostArg.user.value_or(parser.value(o.user)).toUtf8();
    request.login.passive = parser.isSet(o.passive);
    request.partition = nativeArgument(parser.value(o.partition));
    request.gameDir = nativeArgument(parser.value(o.gameDir));
}

int runPull(PullRequest request, PullLines& lines)
{
    SignalWatch watch;
    PullRun run(std::move(request), lines, MessageTable::builtIn());
    watch.attach([&run] { run.cancel(); });
    struct Detach {
        SignalWatch& w;
        ~Detach() { w.attach(std::function<void()>{}); }
    } detach{watch};
    try {
        // Once run() returns the image is whole under its name, whatever came meanwhile.
        const PullResult result = run.run();
        lines.summary(result);
        return kExitDone;
    } catch (const WriteStopped&) {
        lines.clear();
        return stoppedBySignal(QStringLiteral("pull"), watch);
    } catch (const EngineError& e) {
        lines.clear();
        if (!watch.signal())
            throw;
        printErr(MessageTable::builtIn().format(QStringLiteral("Str726"), {watch.signalName(), e.text().simplified()}));
        return watch.exitCode();
    }
}

} // namespace

int pullCommand(const QStringList& args)
{
    OptionParser parser;
    const PullOptions o;
    o.addTo(parser);
    if (!parseOrHelp(parser, args,
                     "pull --host HOST[:PORT]|ftp://[USER@]HOST[:PORT] [--user USER] --partition PATH --game-dir NAME "
                     "IMAGE [--format plain|cci|cso] [--passive] [--password-stdin] [--verbose]",
                     1))
        return kExitDone;
    for (const auto* required : {&o.host, &o.partition, &o.gameDir}) {
        if (!parser.isSet(*required))
            usage("Str720", {required->names().first()});
    }
    const QString image = parser.positionalArguments()[0];
    if (image == u"-")
        usage("Str313");
    PullRequest request;
    readConsoleSide(parser, o, request);
    request.imagePath = image;
    request.shownImage = shownArgument(image);
    request.format = formatOf(parser, o, image);
    if (parser.isSet(o.connectTimeout))
        request.login.connectTimeoutMs = intValue(parser, o.connectTimeout, 1, std::numeric_limits<int>::max());
    if (parser.isSet(o.replyTimeout))
        request.login.replyTimeoutMs = intValue(parser, o.replyTimeout, 1, 3600) * 1000;

    // Known before the password is asked for; the run looks again before it writes.
    if (QFileInfo(image).exists() || QFileInfo(image).isSymLink())
        throw EngineError(ErrorKind::Usage, MessageTable::builtIn(), QStringLiteral("Str705"), {shownArgument(image)});

    PullLines lines(parser.isSet(o.quiet));
    if (parser.isSet(o.verbose))
        request.dialogue = [&lines](bool sent, const QString& text) { lines.dialogue(sent, text); };
    request.login.password = readConsolePassword(parser.isSet(o.pwStdin)).toUtf8();
    return runPull(std::move(request), lines);
}

} // namespace zivu::cli
