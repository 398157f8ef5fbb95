// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "text/engine_error.h"

#include <QCoreApplication>
#include <map>

namespace zivu::cli {
int infoCommand(const QStringList& args);
int checkCommand(const QStringList& args);
int lsCommand(const QStringList& args);
int sumCommand(const QStringList& args);
int packCommand(const QStringList& args);
int convertCommand(const QStringList& args);
int extractCommand(const QStringList& args);
int uploadCommand(const QStringList& args);
} // namespace zivu::cli

namespace {

const char kUsage[] =
    "usage: zivu COMMAND [OPTIONS]\n"
    "Xbox DVD file-system (zIVU) images from the command line.\n\n"
    "commands:\n"
    "  info IMAGE... [--json]        identifiers, counts, total size and title\n"
    "  ls IMAGE [PATH] [--long | --tree | --json]\n"
    "                                every entry (below PATH), one path a line, or a tree\n"
    "  sum IMAGE [--md5 | --sha1 | --sha256]\n"
    "                                a checksum line per file, for sha256sum -c and the like\n"
    "  check IMAGE [--console]       names a run would refuse (--console: an upload's too)\n"
    "  pack DIR IMAGE                write an image of a folder tree\n"
    "  convert SRC DST               write an image as plain, CCI or CSO (split, trimmed)\n"
    "  extract IMAGE... [-C DIR]     extract the tree (or --only PATH) into a folder\n"
    "  upload IMAGE... --host HOST   mirror the tree onto a console's FTP server\n\n"
    "'zivu COMMAND --help' tells more; 'zivu --version' prints the version.\n\n"
    "exit codes: 0 done, 1 failed, 2 bad usage, 3 uploaded but the console did not confirm\n"
    "the sizes, 129/130/143 ended by SIGHUP/SIGINT/SIGTERM.";

// An error for scripts that asked for JSON: one object on stderr.
void printError(const QString& command, const QString& text, int exitCode, bool json)
{
    using namespace zivu::cli;
    if (json)
        printErr(jsonError(command, text, exitCode));
    else
        printErr(QStringLiteral("zivu %1: %2").arg(command, text));
}

} // namespace

int main(int argc, char** argv)
{
    using namespace zivu::cli;
    // From argv itself: arguments() would decode a path that is not UTF-8 beyond repair.
    const QStringList args = argumentsFrom(argc, argv).mid(1);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zivu");
    if (args.isEmpty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        printOut(kUsage);
        return args.isEmpty() ? kExitUsage : kExitDone;
    }
    if (args[0] == "--version") {
        printOut(QStringLiteral("zivu " ZIVU_VERSION));
        return kExitDone;
    }
    const std::map<QString, int (*)(const QStringList&)> commands = {
        {"info", infoCommand}, {"ls", lsCommand},           {"sum", sumCommand},         {"check", checkCommand},
        {"pack", packCommand}, {"convert", convertCommand}, {"extract", extractCommand}, {"upload", uploadCommand},
    };
    const auto it = commands.find(args[0]);
    if (it == commands.end()) {
        printErr(QStringLiteral("zivu: unknown command '%1' (see zivu --help)").arg(args[0]));
        return kExitUsage;
    }
    // Only the commands that print JSON answer --json; elsewhere it stays an unknown option.
    const bool json = (args[0] == "info" || args[0] == "ls") &&
                      (args.contains(QStringLiteral("--json")) || args.contains(QStringLiteral("-json")));
    try {
        return it->second(args);
    } catch (const UsageError& e) {
        if (json)
            printError(args[0], e.text, kExitUsage, true);
        else
            printErr(QStringLiteral("zivu %1: %2 (see zivu %1 --help)").arg(args[0], e.text));
        return kExitUsage;
    } catch (const zivu::EngineError& e) {
        printError(args[0], e.text().simplified(), kExitFailed, json);
        return kExitFailed;
    } catch (const std::exception& e) {
        printError(args[0], QString::fromLocal8Bit(e.what()), kExitFailed, json);
        return kExitFailed;
    } catch (...) {
        // Caught, so the stack unwinds and every folder a run made is removed.
        printError(args[0], QStringLiteral("unexpected failure"), kExitFailed, json);
        return kExitFailed;
    }
}
