// SPDX-License-Identifier: MIT
#include "cli/image_arguments.h"

#include "cli/cli_common.h"
#include "text/message_table.h"

namespace zivu::cli {

ImageFormat parseFormatArgument(const QString& text)
{
    const QString f = text.toLower();
    if (f == u"plain" || f == u"iso" || f == u"xiso")
        return ImageFormat::Plain;
    if (f == u"cci")
        return ImageFormat::Cci;
    if (f == u"cso")
        return ImageFormat::Cso;
    throw UsageError{MessageTable::builtIn().format(QStringLiteral("Str640"), {text}), QStringLiteral("Str640")};
}

std::uint64_t parseSizeArgument(const QString& text)
{
    QString t = text.trimmed();
    std::uint64_t unit = 1;
    if (!t.isEmpty()) {
        const QChar last = t.back().toUpper();
        const int shift = last == u'K' ? 10 : last == u'M' ? 20 : last == u'G' ? 30 : 0;
        if (shift != 0) {
            unit = std::uint64_t{1} << shift;
            t.chop(1);
        }
    }
    bool ok = false;
    const qulonglong n = t.toULongLong(&ok);
    if (!ok || n > UINT64_MAX / unit)
        throw UsageError{MessageTable::builtIn().format(QStringLiteral("Str641"), {text}), QStringLiteral("Str641")};
    return n * unit;
}

} // namespace zivu::cli
