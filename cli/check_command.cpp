// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "extract/run_plan.h"
#include "cli/image_open.h"
#include "image/image_scan.h"
#include "image/name_check.h"
#include "text/engine_error.h"

namespace zivu::cli {

namespace {

// One line a finding, then how many were not kept.
void printFindings(const std::vector<NameFinding>& kept, std::int64_t count, const MessageTable& m)
{
    for (const NameFinding& f : kept)
        printOut(findingText(f, m));
    if (count > static_cast<std::int64_t>(kept.size()))
        printOut(QStringLiteral("... and %1 more").arg(count - static_cast<std::int64_t>(kept.size())));
}

} // namespace

int checkCommand(const QStringList& args)
{
    OptionParser parser;
    const QCommandLineOption console("console", "Also check the console's name rules, as an upload does.");
    parser.addOption(console);
    parser.addPositionalArgument("IMAGE", "The image to check.");
    if (!parseOrHelp(parser, args, "check IMAGE [--console]", 1))
        return kExitDone;
    const QString path = parser.positionalArguments()[0];
    const MessageTable& m = MessageTable::builtIn();
    const LoadedImage image = openCheckedImage(path);
    const ScanResult scan = ScanImage(image, m);
    if (scan.damage)
        throw EngineError(ErrorKind::Damaged, *scan.damage);
    const bool consoleRules = parser.isSet(console);
    // Without a partition and game folder, the paths as they stand in the image: an upload
    // adds those in front.
    const std::optional<QString> tooLong =
        consoleRules ? consolePathRefusal(image, QByteArray(), RunSelection{}, m) : std::nullopt;
    if (!scan.names.any(consoleRules) && !tooLong) {
        printOut(m.format(QStringLiteral("Str125"), {path}));
        return kExitDone;
    }
    printFindings(scan.names.unsafe, scan.names.unsafeCount, m);
    if (consoleRules)
        printFindings(scan.names.console, scan.names.consoleCount, m);
    if (tooLong)
        printOut(*tooLong);
    return kExitFailed;
}

} // namespace zivu::cli
