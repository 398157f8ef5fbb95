// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/entry_info.h"
#include "cli/image_batch.h"
#include "cli/image_open.h"
#include "image/image_scan.h"
#include "image/load_report.h"
#include "image/names.h"
#include "text/engine_error.h"
#include "text/progress_text.h"

#include <QJsonArray>
#include <QJsonObject>
#include <functional>
#include <sys/stat.h>

namespace zivu::cli {

LoadedImage openCheckedImage(const QString& path, LoadReport* out)
{
    const MessageTable& messages = MessageTable::builtIn();
    const QString shown = shownArgument(path);
    LoadReport report = loadImageNative(nativeArgument(path), shown, messages);
    if (!report.sizeOk)
        throw EngineError(ErrorKind::NotAnImage, messages.MessageText("Str23") + u' ' + messages.MessageText("Str21"),
                          QStringLiteral("Str23"), {});
    if (!report.image)
        throw EngineError(ErrorKind::NotAnImage, messages, QStringLiteral("Str68"), {shown});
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

// The images as one JSON document on stdout, one image or several alike: each image's
// object, or its error object, in the order given, then the exit code they add up to.
// Each error is a JSON line on stderr too.
int imagesAsJson(const QStringList& images, const std::function<QJsonObject(const QString&)>& objectOf)
{
    int code = kExitDone;
    QJsonArray objects;
    for (const QString& image : images) {
        try {
            objects.append(objectOf(image));
        } catch (const EngineError& e) {
            const QString kind = e.key().isEmpty() ? QStringLiteral("failed") : e.key();
            const QJsonObject error = jsonError(QStringLiteral("info"), kind, e.text().simplified(), kExitFailed,
                                                image);
            printErr(jsonLine(error));
            objects.append(error);
            code = kExitFailed;
        }
    }
    QJsonObject document = jsonDocument(QStringLiteral("info"));
    document.insert(QStringLiteral("images"), objects);
    document.insert(QStringLiteral("exit_code"), code);
    printOut(jsonLine(document));
    return code;
}

// One entry's info; with --json its error names the image, as the image's own would.
int entryOrError(const QString& image, const QString& path, bool asJson)
{
    if (!asJson)
        return entryInfo(image, path, false);
    try {
        return entryInfo(image, path, true);
    } catch (const EngineError& e) {
        printErr(jsonLine(jsonError(QStringLiteral("info"), e.key().isEmpty() ? QStringLiteral("failed") : e.key(),
                                    e.text().simplified(), kExitFailed, image)));
        return kExitFailed;
    }
}

// The image read through and its tree scanned; damage fails it.
struct ScannedImage {
    LoadReport report;
    LoadedImage image;
    ScanFigures figures;
};

ScannedImage scannedImage(const QString& path)
{
    ScannedImage s;
    s.image = openCheckedImage(path, &s.report);
    const ScanResult scan = ScanImage(s.image, MessageTable::builtIn());
    if (scan.damage)
        throw EngineError(ErrorKind::Damaged, *scan.damage);
    s.figures = scan.figures;
    return s;
}

QJsonObject imageObject(const QString& path)
{
    const ScannedImage s = scannedImage(path);
    const ScanFigures& f = s.figures;
    // "size" is what the File line shows: the game partition's bytes, not a full dump's.
    const std::uint64_t partitionBytes = s.report.fileSize - s.image.partitionStart;
    QJsonObject o;
    addJsonImage(o, path);
    o.insert(QStringLiteral("kind"), imageKindName(s.image.file->kind()));
    o.insert(QStringLiteral("full_disc"), s.image.partitionStart != 0);
    o.insert(QStringLiteral("partition_offset"), static_cast<qint64>(s.image.partitionStart));
    o.insert(QStringLiteral("size"), static_cast<qint64>(partitionBytes));
    o.insert(QStringLiteral("image_size"), static_cast<qint64>(s.report.fileSize));
    o.insert(QStringLiteral("header_id"), s.report.headerOk);
    o.insert(QStringLiteral("tail_id"), s.report.tailOk);
    o.insert(QStringLiteral("files"), static_cast<qint64>(f.files));
    o.insert(QStringLiteral("folders"), static_cast<qint64>(f.folders));
    o.insert(QStringLiteral("total_bytes"), static_cast<qint64>(f.totalBytes));
    o.insert(QStringLiteral("title"), f.title);
    return o;
}

void printImage(const QString& path)
{
    const ScannedImage s = scannedImage(path);
    const ScanFigures& f = s.figures;
    const LoadTexts texts = loadTexts(s.report, MessageTable::builtIn());
    printOut("File              : " + texts.fileLabel);
    if (s.image.partitionStart != 0)
        printOut("Game partition at : " + QString::number(s.image.partitionStart));
    printOut("Header ID         : " + texts.headerLabel);
    printOut("Tail ID           : " + texts.tailLabel);
    printOut("Number of files   : " + QString::number(f.files));
    printOut("Number of folders : " + QString::number(f.folders));
    printOut("Total zIVU size   : " + sizeKbText(f.totalBytes) + " (" + QString::number(f.totalBytes) + " bytes)");
    printOut("XBE title         : " + shownImageText(f.title));
}

int imagesAsJson(const QStringList& images)
{
    if (images.size() != 1)
        return imagesAsJson(images, imageObject);
    // A single image that cannot be read fails as the command: stdout stays empty.
    QJsonObject object;
    try {
        object = imageObject(images[0]);
    } catch (const EngineError& e) {
        printErr(jsonLine(jsonError(QStringLiteral("info"), e.key().isEmpty() ? QStringLiteral("failed") : e.key(),
                                    e.text().simplified(), kExitFailed, images[0])));
        return kExitFailed;
    }
    return imagesAsJson(images, [&](const QString&) { return object; });
}

// Several images: each one's lines, a failed one told, then the batch's summary.
int printImages(const QStringList& images)
{
    if (images.size() == 1) {
        printImage(images[0]);
        return kExitDone;
    }
    QStringList shown;
    for (const QString& image : images)
        shown << shownArgument(image);
    ImageBatch batch(QStringLiteral("info"), shown);
    for (qsizetype i = 0; i < images.size(); ++i) {
        if (i > 0)
            printOut(QString());
        try {
            printImage(images[i]);
            batch.done(i, kExitDone);
        } catch (const EngineError& e) {
            batch.failed(i, e.text().simplified());
        }
    }
    printOut(QString());
    batch.printSummary(false);
    return batch.exitCode(0);
}

} // namespace

int infoCommand(const QStringList& args)
{
    OptionParser parser;
    const QCommandLineOption json("json", "Print one JSON object.");
    const QCommandLineOption pathOption("path", "One entry of the image, as ls prints it (case is ignored).", "PATH");
    parser.addOptions({json, pathOption});
    parser.setApplicationDescription(
        "With one image and PATH (a second operand that is no file on disk, or --path), tells one entry:\n"
        "its path as stored, file or folder, attributes, size, start sector and byte offset, a folder's\n"
        "table and, for an XBE, its title, title ID, region and version.");
    parser.addPositionalArgument("IMAGE...", "The images to look at (several: a summary at the end).");
    parser.addPositionalArgument("PATH", "One entry of the image.", "[PATH]");
    if (!parseOrHelp(parser, args, "info IMAGE... [--json] | info IMAGE PATH [--json]", -1))
        return kExitDone;
    const QStringList images = parser.positionalArguments();
    const bool asJson = parser.isSet(json);
    if (parser.isSet(pathOption)) {
        if (images.size() != 1)
            throw UsageError{MessageTable::builtIn().MessageText(QStringLiteral("Str668")), QStringLiteral("Str668")};
        return entryOrError(images[0], parser.value(pathOption), asJson);
    }
    // A second operand that is no file on disk names an entry: two images both exist.
    struct stat st {};
    if (images.size() == 2 && stat(nativeArgument(images[1]).constData(), &st) != 0)
        return entryOrError(images[0], images[1], asJson);
    return asJson ? imagesAsJson(images) : printImages(images);
}

} // namespace zivu::cli
