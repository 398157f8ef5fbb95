// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/image_batch.h"
#include "cli/image_open.h"
#include "image/image_scan.h"
#include "text/engine_error.h"
#include "text/progress_text.h"

#include <functional>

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
    case ImageKind::Plain:
        return QStringLiteral("plain");
    case ImageKind::Split:
        return QStringLiteral("split");
    case ImageKind::Cci:
        return QStringLiteral("cci");
    case ImageKind::Cso:
        return QStringLiteral("cso");
    }
    return QStringLiteral("plain");
}

// Several images as one JSON document on stdout: each image's object, or its error object,
// in the order given, then the exit code they add up to. Each error is a JSON line on
// stderr too, as a single image's is.
int severalAsJson(const QStringList& images, const std::function<QString(const QString&)>& objectOf)
{
    int code = kExitDone;
    printOut(QStringLiteral("{\"schema\": 1, \"command\": \"info\", \"images\": ["));
    for (qsizetype i = 0; i < images.size(); ++i) {
        QString object;
        try {
            object = objectOf(images[i]);
        } catch (const EngineError& e) {
            object = jsonError(QStringLiteral("info"), e.text().simplified(), kExitFailed, shownArgument(images[i]));
            printErr(object);
            code = kExitFailed;
        }
        printOut(object + (i + 1 < images.size() ? QStringLiteral(",") : QString()));
    }
    printOut(QStringLiteral("], \"exit_code\": %1}").arg(code));
    return code;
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
    const bool asJson = parser.isSet(json);
    // The image's object in JSON mode, else its lines printed.
    const auto showOne = [&](const QString& path) -> QString {
        LoadReport report;
        const LoadedImage image = openCheckedImage(path, &report);
        const ScanResult scan = ScanImage(image, MessageTable::builtIn());
        if (scan.damage)
            throw EngineError(*scan.damage);
        const ScanFigures& f = scan.figures;

        if (asJson) {
            // "size" is what the File line shows: the game partition's bytes, not a full dump's.
            const std::uint64_t partitionBytes = report.fileSize - image.partitionStart;
            return QStringLiteral(
                       "{\"schema\": 1, \"image\": %1, \"kind\": \"%2\", \"full_disc\": %3, "
                       "\"partition_offset\": %4, \"size\": %5, \"image_size\": %6, ")
                       .arg(jsonString(shownArgument(path)), imageKindName(image.file->kind()),
                            image.partitionStart != 0 ? "true" : "false", QString::number(image.partitionStart),
                            QString::number(partitionBytes), QString::number(report.fileSize)) +
                   QStringLiteral(
                       "\"header_id\": %1, \"tail_id\": %2, "
                       "\"files\": %3, \"folders\": %4, \"total_bytes\": %5, \"title\": %6}")
                       .arg(report.headerOk ? "true" : "false", report.tailOk ? "true" : "false",
                            QString::number(f.files), QString::number(f.folders), QString::number(f.totalBytes),
                            jsonString(f.title));
        }
        printOut("File              : " + report.fileLabel);
        if (image.partitionStart != 0)
            printOut("Game partition at : " + QString::number(image.partitionStart));
        printOut("Header ID         : " + report.headerLabel);
        printOut("Tail ID           : " + report.tailLabel);
        printOut("Number of files   : " + QString::number(f.files));
        printOut("Number of folders : " + QString::number(f.folders));
        printOut("Total zIVU size   : " + sizeKbText(f.totalBytes) + " (" + QString::number(f.totalBytes) + " bytes)");
        printOut("XBE title         : " + f.title);
        return {};
    };
    if (images.size() == 1) {
        const QString object = showOne(images[0]);
        if (asJson)
            printOut(object);
        return kExitDone;
    }
    if (asJson)
        return severalAsJson(images, showOne);
    QStringList shown;
    for (const QString& image : images)
        shown << shownArgument(image);
    ImageBatch batch(QStringLiteral("info"), shown);
    for (qsizetype i = 0; i < images.size(); ++i) {
        if (i > 0)
            printOut(QString());
        try {
            showOne(images[i]);
            batch.done(i, kExitDone);
        } catch (const EngineError& e) {
            batch.failed(i, e.text().simplified());
        }
    }
    printOut(QString());
    batch.printSummary(false);
    return batch.exitCode(0);
}

} // namespace zivu::cli
