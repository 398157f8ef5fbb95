// SPDX-License-Identifier: MIT
#include "cli/cli_main.h"

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/signal_watch.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QCoreApplication>
#include <map>

namespace zivu::cli {

namespace {

const char kUsage[] =
    "usage: zivu COMMAND [OPTIONS]\n"
    "Xbox DVD file-system (zIVU) images from the command line.\n\n"
    "commands:\n"
    "  info IMAGE... [--json]        identifiers, counts, total size and title\n"
    "  info IMAGE PATH [--json]      one entry: attributes, size, sectors; an XBE's certificate\n"
    "  ls IMAGE [PATH] [--long | --tree | --json]\n"
    "                                every entry (below PATH), one path a line, or a tree\n"
    "  sum IMAGE [--md5 | --sha1 | --sha256]\n"
    "                                a checksum line per file, for sha256sum -c and the like\n"
    "  checksum IMAGE... [--json]    one digest of the whole content, whatever the layout\n"
    "  check IMAGE [--console]       names a run would refuse (--console: an upload's too)\n"
    "  pack DIR IMAGE                write an image of a folder tree\n"
    "  convert SRC DST               write an image as plain, CCI or CSO (split, trimmed)\n"
    "  extract IMAGE... [-C DIR]     extract the tree (or --only PATH) into a folder\n"
    "  upload IMAGE... --host HOST   mirror the tree onto a console's FTP server\n"
    "  pull --host HOST ... IMAGE    a game folder on the console back into an image\n"
    "  mount IMAGE DIR [-f]          show the tree read-only on a folder (FUSE)\n"
    "  umount DIR                    unmount what zivu mount put there\n\n"
    "'zivu COMMAND --help' or 'zivu help COMMAND' tells more; 'zivu --version' (-V) prints the\n"
    "version.\n\n"
    "exit codes: 0 done, 1 failed, 2 bad usage, 3 uploaded but the console did not confirm\n"
    "the sizes, 129/130/143 ended by SIGHUP/SIGINT/SIGTERM.";

QString kindOf(const zivu::EngineError& e)
{
    return e.key().isEmpty() ? QStringLiteral("failed") : e.key();
}

// An error for scripts that asked for JSON: one object on stderr.
void printError(const QString& command, const QString& kind, const QString& text, int exitCode, bool json)
{
    if (json)
        printErr(jsonLine(jsonError(command, kind, text, exitCode)));
    else
        printErr(QStringLiteral("zivu %1: %2").arg(command, text));
}

} // namespace

bool wantsJson(const QStringList& commandArgs)
{
    if (commandArgs[0] != u"info" && commandArgs[0] != u"ls" && commandArgs[0] != u"checksum")
        return false;
    for (qsizetype i = 1; i < commandArgs.size(); ++i) {
        const QString& a = commandArgs[i];
        if (a == u"--")
            break;
        if (a.size() >= 3 && QStringLiteral("--json").startsWith(a))
            return true;
    }
    return false;
}

namespace {

bool isWriteError(const zivu::EngineError& e)
{
    return e.key() == u"Str306" || e.key() == u"Str307";
}

// outputLost: the command failed on its output, said so, and stdout needs no second word.
int runCommand(const QStringList& args, int (*command)(const QStringList&), bool& outputLost)
{
    const bool json = wantsJson(args);
    try {
        return command(args);
    } catch (const UsageError& e) {
        if (json)
            printError(args[0], e.key.isEmpty() ? QStringLiteral("usage") : e.key, e.text, kExitUsage, true);
        else
            printErr(QStringLiteral("zivu %1: %2 (see zivu %1 --help)").arg(args[0], e.text));
        return kExitUsage;
    } catch (const zivu::EngineError& e) {
        outputLost = isWriteError(e);
        printError(args[0], kindOf(e), e.text().simplified(), kExitFailed, json);
        return kExitFailed;
    } catch (const std::exception& e) {
        printError(args[0], QStringLiteral("failed"), QString::fromLocal8Bit(e.what()), kExitFailed, json);
        return kExitFailed;
    } catch (...) {
        // Caught, so the stack unwinds and every folder a run made is removed.
        printError(args[0], QStringLiteral("failed"), QStringLiteral("unexpected failure"), kExitFailed, json);
        return kExitFailed;
    }
}

} // namespace

int cliMain(int argc, char** argv)
{
    // From argv itself: arguments() would decode a path that is not UTF-8 beyond repair.
    const QStringList args = argumentsFrom(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zivu");
    const std::map<QString, int (*)(const QStringList&)> commands = {
        {"info", infoCommand}, {"ls", lsCommand},           {"sum", sumCommand},         {"check", checkCommand},
        {"pack", packCommand}, {"convert", convertCommand}, {"extract", extractCommand}, {"upload", uploadCommand},
        {"mount", mountCommand}, {"umount", umountCommand}, {"checksum", checksumCommand}, {"pull", pullCommand},
    };
    bool outputLost = false;
    const auto finish = [&](int code, const QString& command) {
        // Once a signal came, the exit code is the signal's, whatever failed after it.
        if (const int signo = SignalWatch::received())
            code = 128 + signo;
        // Output that could not be written is a failure, whatever the command made of it.
        const QString lost = outputFailure();
        if (lost.isEmpty() || outputLost)
            return code;
        printErr(command.isEmpty() ? QStringLiteral("zivu: ") + lost
                                   : QStringLiteral("zivu %1: %2").arg(command, lost));
        // A signal's code stands; a failure was one already.
        return code == kExitDone ? kExitFailed : code;
    };

    // The program's own options stop at the command: what follows is the command's.
    OptionParser top;
    top.setStopAtFirstOperand(true);
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption version({"V", "version"}, "Print the version.");
    top.addOptions({help, version});
    QStringList rest;
    try {
        top.parse(args);
        rest = top.positionalArguments();
    } catch (const UsageError& e) {
        printErr(QStringLiteral("zivu: %1 (see zivu --help)").arg(e.text));
        return kExitUsage;
    }
    if (top.isSet(version)) {
        printOut(QStringLiteral("zivu " ZIVU_VERSION));
        return finish(kExitDone, {});
    }
    if (top.isSet(help) || (!rest.isEmpty() && rest[0] == u"help" && (rest.size() == 1 || rest[1] == u"help"))) {
        printOut(kUsage);
        return finish(kExitDone, {});
    }
    if (rest.isEmpty()) {
        // Nothing asked: the usage is an error's text, not the command's output.
        printErr(kUsage);
        return kExitUsage;
    }
    // zivu help CMD is zivu CMD --help.
    if (rest[0] == u"help")
        rest = {rest[1], QStringLiteral("--help")};
    const auto it = commands.find(rest[0]);
    if (it == commands.end()) {
        printErr(QStringLiteral("zivu: ") +
                 zivu::MessageTable::builtIn().format(QStringLiteral("Str316"), {shownArgument(rest[0])}));
        return kExitUsage;
    }
    const int code = runCommand(rest, it->second, outputLost);
    return finish(code, rest[0]);
}

} // namespace zivu::cli
