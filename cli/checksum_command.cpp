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
    const MessageTable& messages = MessageTable::builtIn();
    // A long read stops between chunks on a signal.
    SignalWatch watch;
    const auto stop = [&watch] { return watch.signal() != 0; };

    QJsonArray objects;
    std::optional<QByteArray> first;
    bool allEqual = true;
    bool anyFailed = false;
    for (const QString& image : images) {
        try {
            const LoadedImage loaded = openCheckedImage(image);
            const QByteArray hex = contentChecksum(loaded, messages, stop).toHex();
            if (!first)
                first = hex;
            else if (hex != *first)
                allEqual = false;
            if (asJson) {
                QJsonObject o;
                addJsonImage(o, image);
                o.insert(QStringLiteral("sha3_256"), QString::fromLatin1(hex));
                objects.append(o);
            } else {
                writeOut(hex + "  " + nativeArgument(image) + '\n');
            }
        } catch (const WriteStopped&) {
            return stoppedBySignal(QStringLiteral("checksum"), watch);
        } catch (const EngineError& e) {
            anyFailed = true;
            const QString kind = e.key().isEmpty() ? QStringLiteral("failed") : e.key();
            if (asJson) {
                const QJsonObject error = jsonError(QStringLiteral("checksum"), kind, e.text().simplified(),
                                                    kExitFailed, image);
                printErr(jsonLine(error));
                objects.append(error);
            } else {
                printErr(QStringLiteral("zivu checksum: %1").arg(e.text().simplified()));
            }
        }
    }
    const bool differ = images.size() > 1 && !allEqual;
    if (differ && !asJson)
        printErr(QStringLiteral("zivu checksum: ") + messages.MessageText(QStringLiteral("Str700")));
    const int code = anyFailed || differ ? kExitFailed : kExitDone;
    if (asJson) {
        QJsonObject document = jsonDocument(QStringLiteral("checksum"));
        document.insert(QStringLiteral("images"), objects);
        if (images.size() > 1)
            document.insert(QStringLiteral("equal"), !anyFailed && allEqual);
        document.insert(QStringLiteral("exit_code"), code);
        printOut(jsonLine(document));
    }
    flushOut();
    return code;
}

} // namespace zivu::cli
