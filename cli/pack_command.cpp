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

namespace {

int packPlain(const QString& dir, const QString& image, const StopAsked& stop)
{
    const PackStats stats = packImage(dir, image, MessageTable::builtIn(), stop);
    printOut(QStringLiteral("%1: %2 files, %3 folders, %4 bytes of files, image of %5 bytes")
                 .arg(image, QString::number(stats.files), QString::number(stats.folders), QString::number(stats.bytes),
                      QString::number(stats.imageSize)));
    return kExitDone;
}

// Packed plain beside the image first, unnamed, then compressed from it.
int packCompressed(const QString& dir, const QString& image, ImageFormat kind, const StopAsked& stop)
{
    const ScratchImage plain = packScratchImage(dir, image, shownArgument(image), MessageTable::builtIn(), stop);
    const LoadReport loaded = loadSource(plain.file, shownArgument(image), MessageTable::builtIn());
    if (!loaded.image)
        throw EngineError(ErrorKind::Unsupported, MessageTable::builtIn(), QStringLiteral("Str181"),
                          {shownArgument(image)});
    ConvertOptions o;
    o.format = kind;
    o.trim = false; // the packer leaves nothing to trim
    o.stop = stop;
    const ConvertResult r = convertImage(*loaded.image, nativeArgument(image), shownArgument(image), o);
    for (const QString& name : r.written)
        printOut(name);
    const PackStats& stats = plain.stats;
    printOut(QStringLiteral("%1: %2 files, %3 folders, %4 bytes of files, image of %5 bytes (%6 stored)")
                 .arg(image, QString::number(stats.files), QString::number(stats.folders), QString::number(stats.bytes),
                      QString::number(stats.imageSize), QString::number(r.storedBytes)));
    return kExitDone;
}

} // namespace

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
        return kind == ImageFormat::Plain ? packPlain(pos[0], pos[1], stop)
                                          : packCompressed(pos[0], pos[1], kind, stop);
    } catch (const WriteStopped&) {
        return stoppedBySignal(QStringLiteral("pack"), watch);
    }
}

} // namespace zivu::cli
