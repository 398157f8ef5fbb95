#include "cli/cli_common.h"
#include "cli/image_batch.h"
#include "cli/image_open.h"
#include "image/image_scan.h"
#include "text/engine_error.h"
#include "text/progress_text.h"

namespace zivu::cli {

LoadedImage openCheckedImage(const QString& path, LoadReport* out)
{
    const MessageTable& messages = MessageTable::builtIn();
    const QString shown = shownArgument(path);
    LoadReport report = loadImageNative(nativeArgument(path), shown, messages);
    if (!report.sizeOk)
        throw EngineError(messages.MessageText("Str23") + u' ' + messages.MessageText("Str21"));
    if (!report.image)
        throw EngineError(messages.format("Str68", {shown}));
    LoadedImage image = *report.image;
    if (out)
        *out = std::move(report);
    return image;
}

namespace {

QString imageKindName(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Plain: return QStringLiteral("plain");
    case ImageKind::Split: return QStringLiteral("split");
    case ImageKind::Cci: return QStringLiteral("cci");
    case ImageKind::Cso: return QStringLiteral("cso");
    }
    return QStringLiteral("plain");
}

} // namespace

int infoCommand(const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption json("json", "Print one JSON object.");
    parser.addOption(json);
    parser.addPositionalArgument("IMAGE...", "The images to look at (several: a summary at the end).");
    if (!parseOrHelp(parser, args, "info IMAGE... [--json]", -1))
        return kExitDone;
    const QStringList images = parser.positionalArguments();
    const auto showOne = [&](const QString& path) {
    LoadReport report;
    const LoadedImage image = openCheckedImage(path, &report);
    const ScanResult scan = ScanImage(image, MessageTable::builtIn());
    if (scan.damage)
        throw EngineError(*scan.damage);
    const ScanFigures& f = scan.figures;

    if (parser.isSet(json)) {
        // "size" is what the File line shows: the game partition's bytes, not a full dump's.
        const std::uint64_t partitionBytes = report.fileSize - image.partitionStart;
        printOut(QStringLiteral("{\"schema\": 1, \"image\": %1, \"kind\": \"%2\", \"full_disc\": %3, "
                                "\"partition_offset\": %4, \"size\": %5, \"image_size\": %6, ")
                     .arg(jsonString(shownArgument(path)), imageKindName(image.file->kind()),
                          image.partitionStart != 0 ? "true" : "false", QString::number(image.partitionStart),
                          QString::number(partitionBytes), QString::number(report.fileSize)) +
                 QStringLiteral("\"header_id\": %1, \"tail_id\": %2, "
                                "\"files\": %3, \"folders\": %4, \"total_bytes\": %5, \"title\": %6}")
                     .arg(report.headerOk ? "true" : "false", report.tailOk ? "true" : "false",
                          QString::number(f.files), QString::number(f.folders),
                          QString::number(f.totalBytes), jsonString(f.title)));
        return;
    }
    printOut("File              : " + report.fileLabel);
    if (image.partitionStart != 0)
        printOut("Game partition at : " + QString::number(image.partitionStart));
    printOut("Header ID         : " + report.headerLabel);
    printOut("Tail ID           : " + report.tailLabel);
    printOut("Number of files   : " + QString::number(f.files));
    printOut("Number of folders : " + QString::number(f.folders));
    printOut("Total zIVU size   : " + sizeKbText(f.totalBytes) + " (" + QString::number(f.totalBytes) +
             " bytes)");
    printOut("XBE title         : " + f.title);
    };
    if (images.size() == 1) {
        showOne(images[0]);
        return kExitDone;
    }
    QStringList shown;
    for (const QString& image : images)
        shown << shownArgument(image);
    ImageBatch batch(QStringLiteral("info"), shown);
    for (qsizetype i = 0; i < images.size(); ++i) {
        if (i > 0 && !parser.isSet(json))
            printOut(QString());
        try {
            showOne(images[i]);
            batch.done(i, kExitDone);
        } catch (const EngineError& e) {
            batch.failed(i, e.text().simplified());
        }
    }
    // JSON keeps stdout to one object a line.
    if (!parser.isSet(json))
        printOut(QString());
    batch.printSummary(parser.isSet(json));
    return batch.exitCode(0);
}

} // namespace zivu::cli
