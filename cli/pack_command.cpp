#include "cli/cli_common.h"
#include "image/image_writer.h"

namespace zivu::cli {

int packCommand(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addPositionalArgument("DIR", "The folder tree to pack.");
    parser.addPositionalArgument("IMAGE", "The image to write (replaced when it exists).");
    if (!parseOrHelp(parser, args, "pack DIR IMAGE", 2))
        return kExitDone;
    const QStringList pos = parser.positionalArguments();
    const PackStats stats = packImage(pos[0], pos[1]);
    printOut(QStringLiteral("%1: %2 files, %3 folders, %4 bytes of files, image of %5 bytes")
                 .arg(pos[1], QString::number(stats.files), QString::number(stats.folders),
                      QString::number(stats.bytes), QString::number(stats.imageSize)));
    return kExitDone;
}

} // namespace zivu::cli
