// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "cli/signal_watch.h"
#include "image/content_checksum.h"
#include "image/image_writer.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QJsonArray>
#include <QJsonObject>
#include <optional>

namespace zivu::cli {

namespace {

// What the images' digests add up to, and the JSON objects of each so far.
struct Digests {
    QJsonArray objects;
    std::optional<QByteArray> first;
    bool allEqual = true;
    bool anyFailed = false;
};

// One image's digest printed (or its object kept); an image that cannot be read is told and
// counted as failed. A signal's WriteStopped goes on to the caller.
void digestOne(const QString& image, bool asJson, const StopAsked& stop, Digests& d)
{
    try {
        const LoadedImage loaded = openCheckedImage(image);
        const QByteArray hex = contentChecksum(loaded, MessageTable::builtIn(), stop).toHex();
        if (!d.first)
            d.first = hex;
        else if (hex != *d.first)
            d.allEqual = false;
        if (asJson) {
            QJsonObject o;
            addJsonImage(o, image);
            o.insert(QStringLiteral("sha3_256"), QString::fromLatin1(hex));
            d.objects.append(o);
        } else {
            writeOut(hex + "  " + nativeArgument(image) + '\n');
        }
    } catch (const EngineError& e) {
        d.anyFailed = true;
        const QString kind = e.key().isEmpty() ? QStringLiteral("failed") : e.key();
        if (asJson) {
            const QJsonObject error = jsonError(QStringLiteral("checksum"), kind, e.text().simplified(), kExitFailed,
                                                image);
            printErr(jsonLine(error));
            d.objects.append(error);
        } else {
            printErr(QStringLiteral("zivu checksum: %1").arg(e.text().simplified()));
        }
    }
}

} // namespace

int checksumCommand(const QStringList& args)
{
    OptionParser parser;
    const QCommandLineOption json("json", "Print one JSON object.");
    parser.addOption(json);
    parser.addPositionalArgument("IMAGE...", "The images to digest (several: exit 0 only when all digests agree).");
    if (!parseOrHelp(parser, args, "checksum IMAGE... [--json]", -1))
        return kExitDone;
    const QStringList images = parser.positionalArguments();
    const bool asJson = parser.isSet(json);
    // A long read stops between chunks on a signal.
    SignalWatch watch;
    const StopAsked stop = [&watch] { return watch.signal() != 0; };
    Digests d;
    try {
        for (const QString& image : images)
            digestOne(image, asJson, stop, d);
    } catch (const WriteStopped&) {
        return stoppedBySignal(QStringLiteral("checksum"), watch);
    }
    const bool differ = images.size() > 1 && !d.allEqual;
    if (differ && !asJson)
        printErr(QStringLiteral("zivu checksum: ") + MessageTable::builtIn().MessageText(QStringLiteral("Str700")));
    const int code = d.anyFailed || differ ? kExitFailed : kExitDone;
    if (asJson) {
        QJsonObject document = jsonDocument(QStringLiteral("checksum"));
        document.insert(QStringLiteral("images"), d.objects);
        if (images.size() > 1)
            document.insert(QStringLiteral("equal"), !d.anyFailed && d.allEqual);
        document.insert(QStringLiteral("exit_code"), code);
        printOut(jsonLine(document));
    }
    flushOut();
    return code;
}

} // namespace zivu::cli
