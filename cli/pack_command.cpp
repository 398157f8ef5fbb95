// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/image_arguments.h"
#include "cli/signal_watch.h"
#include "image/image_convert.h"
#include "image/image_writer.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "text/engine_error.h"
#include "text/message_table.h"

namespace zivu::cli {

int packCommand(const QStringList& args)
{
    OptionParser parser;
    const QCommandLineOption format("format",
                                    "plain (also iso, xiso), cci or cso; by default from IMAGE's extension. "
                                    "A CCI or CSO image never replaces an existing file.",
                                    "FORMAT");
    parser.addOption(format);
    parser.addPositionalArgument("DIR", "The folder tree to pack.");
    parser.addPositionalArgument("IMAGE", "The image to write (replaced when it exists).");
    if (!parseOrHelp(parser, args, "pack DIR IMAGE [--format FORMAT]", 2))
        return kExitDone;
    const QStringList pos = parser.positionalArguments();
    // "-" is no name for standard output here: an image is written at many offsets.
    if (pos[1] == u"-")
        throw UsageError{MessageTable::builtIn().MessageText(QStringLiteral("Str313")), QStringLiteral("Str313")};
    ImageFormat kind = formatForName(pos[1]);
    if (parser.isSet(format))
        kind = parseFormatArgument(parser.value(format));
    // A signal stops the write between its steps, and its temporary goes with it.
    SignalWatch watch;
    const StopAsked stop = [&watch] { return watch.signal() != 0; };
    try {
        if (kind == ImageFormat::Plain) {
            const PackStats stats = packImage(pos[0], pos[1], MessageTable::builtIn(), stop);
            printOut(QStringLiteral("%1: %2 files, %3 folders, %4 bytes of files, image of %5 bytes")
                         .arg(pos[1], QString::number(stats.files), QString::number(stats.folders),
                              QString::number(stats.bytes), QString::number(stats.imageSize)));
            return kExitDone;
        }
        // Packed plain beside the image first, unnamed, then compressed from it.
        const ScratchImage plain = packScratchImage(pos[0], pos[1], shownArgument(pos[1]), MessageTable::builtIn(),
                                                    stop);
        const LoadReport loaded = loadSource(plain.file, shownArgument(pos[1]), MessageTable::builtIn());
        if (!loaded.image)
            throw EngineError(ErrorKind::Unsupported, MessageTable::builtIn(), QStringLiteral("Str181"),
                              {shownArgument(pos[1])});
        ConvertOptions o;
        o.format = kind;
        o.trim = false; // the packer leaves nothing to trim
        o.stop = stop;
        const ConvertResult r = convertImage(*loaded.image, nativeArgument(pos[1]), shownArgument(pos[1]), o);
        for (const QString& name : r.written)
            printOut(name);
        const PackStats& stats = plain.stats;
        printOut(QStringLiteral("%1: %2 files, %3 folders, %4 bytes of files, image of %5 bytes (%6 stored)")
                     .arg(pos[1], QString::number(stats.files), QString::number(stats.folders),
                          QString::number(stats.bytes), QString::number(stats.imageSize),
                          QString::number(r.storedBytes)));
        return kExitDone;
    } catch (const WriteStopped&) {
        return stoppedBySignal(QStringLiteral("pack"), watch);
    }
}

} // namespace zivu::cli
