// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/image_arguments.h"
#include "cli/image_open.h"
#include "cli/signal_watch.h"
#include "image/image_convert.h"
#include "text/engine_error.h"
#include "text/message_table.h"

namespace zivu::cli {

namespace {

// The options of convert, declared once for the parser and read back from it.
struct ConvertFlags {
    const QCommandLineOption format{"format", "plain (also iso, xiso), cci or cso; by default from DST's extension.",
                                    "FORMAT"};
    const QCommandLineOption split{"split",
                                   "No piece larger than SIZE bytes, all it holds counted (K, M, G allowed; 0: one "
                                   "piece; below 4G). By default a CCI piece at most 0xFF000000 bytes, a CSO piece at "
                                   "most 0xFFBF6000, where their tools split; plain stays one piece.",
                                   "SIZE"};
    const QCommandLineOption fast{"fast", "Compress with LZ4 at its default level, not LZ4 HC at its highest."};
    const QCommandLineOption trim{"trim", "Drop the sectors after the last one the tree uses (the default)."};
    const QCommandLineOption noTrim{"no-trim", "Keep every sector of the game partition."};
    const QCommandLineOption rewrite{"rewrite", "Lay the tree out anew, as the packer does: no holes, no padding."};

    void addTo(OptionParser& parser) const
    {
        parser.addOptions({format, split, fast, trim, noTrim, rewrite});
        parser.setApplicationDescription(
            "Writes the game partition of SRC (plain, split, CCI, CSO or a full-disc dump) as DST. Pieces of a split\n"
            "DST are named DST.1.ext, DST.2.ext ... (a CSO always, as DST.1.cso); nothing shows under a final name\n"
            "before all are complete, and nothing existing is replaced.\nExit codes: 0 written, 1 failed, 2 bad "
            "usage, 129/130/143 ended by\n"
            "SIGHUP/SIGINT/SIGTERM (nothing written is left).");
        parser.addPositionalArgument("SRC", "The image to read.");
        parser.addPositionalArgument("DST", "The image to write.");
    }

    ConvertOptions read(const OptionParser& parser, const QString& destination) const
    {
        if (parser.isSet(trim) && parser.isSet(noTrim))
            throw UsageError{MessageTable::builtIn().MessageText(QStringLiteral("Str642")), QStringLiteral("Str642")};
        if (destination == u"-")
            throw UsageError{MessageTable::builtIn().MessageText(QStringLiteral("Str313")), QStringLiteral("Str313")};
        ConvertOptions o;
        o.format = formatForName(destination);
        if (parser.isSet(format))
            o.format = parseFormatArgument(parser.value(format));
        if (parser.isSet(split)) {
            o.splitBytes = parseSizeArgument(parser.value(split));
            o.noSplit = o.splitBytes == 0;
        }
        o.trim = !parser.isSet(noTrim);
        o.rewrite = parser.isSet(rewrite);
        o.fast = parser.isSet(fast);
        return o;
    }
};

} // namespace

int convertCommand(const QStringList& args)
{
    OptionParser parser;
    const ConvertFlags flags;
    flags.addTo(parser);
    const QString synopsis = QStringLiteral(
        "convert SRC DST [--format FORMAT] [--split SIZE] [--fast] [--no-trim] [--rewrite]");
    if (!parseOrHelp(parser, args, synopsis, 2))
        return kExitDone;
    const QStringList pos = parser.positionalArguments();
    ConvertOptions o = flags.read(parser, pos[1]);

    // A signal stops the write between its steps, and its temporaries go with it.
    SignalWatch watch;
    o.stop = [&watch] { return watch.signal() != 0; };
    const LoadedImage source = openCheckedImage(pos[0]);
    ConvertResult r;
    try {
        r = convertImage(source, nativeArgument(pos[1]), shownArgument(pos[1]), o);
    } catch (const WriteStopped&) {
        return stoppedBySignal(QStringLiteral("convert"), watch);
    }
    for (const QString& name : r.written)
        printOut(name);
    printOut(QStringLiteral("%1: %2 sectors, %3 bytes in %4 file(s)")
                 .arg(shownArgument(pos[0]), QString::number(r.sectors), QString::number(r.storedBytes),
                      QString::number(r.written.size())));
    return kExitDone;
}

} // namespace zivu::cli
