// SPDX-License-Identifier: MIT
#include "text/progress_text.h"

#include <cmath>

namespace zivu {

QString speedText(double kbPerSecond, const QLocale& locale)
{
    if (!std::isfinite(kbPerSecond) || kbPerSecond < 0)
        kbPerSecond = 0;
    // Rounding value*100 rather than the exact binary value gives 1.115 -> 1.12, as people
    // reading the decimal figure expect.
    const double hundredths = std::round(kbPerSecond * 100.0);
    if (!std::isfinite(hundredths))
        return {};
    const double whole = std::floor(hundredths / 100.0);
    int cents = static_cast<int>(hundredths - whole * 100.0);

    QString out;
    if (whole > 0)
        out = QString::number(whole, 'f', 0);
    if (cents > 0) {
        out += locale.decimalPoint();
        out += QChar(u'0' + cents / 10);
        if (cents % 10 != 0)
            out += QChar(u'0' + cents % 10);
    }
    return out;
}

QString timeSeparator(const QLocale& locale)
{
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    // The literal text between the hour field and the minute field, quotes honoured.
    QString between;
    bool inQuote = false;
    bool afterHour = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == u'\'') {
            if (i + 1 < format.size() && format[i + 1] == u'\'') {
                if (afterHour)
                    between += c;
                ++i;
            } else {
                inQuote = !inQuote;
            }
            continue;
        }
        if (!inQuote && (c == u'h' || c == u'H')) {
            afterHour = true;
            between.clear();
            continue;
        }
        if (!inQuote && c == u'm') {
            if (!afterHour)
                break;
            const QString sep = between.trimmed();
            if (sep.size() == 1 && !sep[0].isLetterOrNumber())
                return sep;
            break;
        }
        if (afterHour)
            between += c;
    }
    return QStringLiteral(":");
}

QString elapsedText(qint64 milliseconds, const QLocale& locale)
{
    if (milliseconds < 0)
        milliseconds = 0;
    const qint64 seconds = milliseconds / 1000;
    const QString sep = timeSeparator(locale);
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QChar(u'0')); };
    return two(seconds / 3600 % 24) + sep + two(seconds / 60 % 60) + sep + two(seconds % 60);
}

QString uploadPanelText(std::uint64_t countBytes, std::uint64_t fileBytes)
{
    return QStringLiteral("%1Kb / %2Kb")
        .arg(static_cast<qulonglong>(countBytes / 1024))
        .arg(static_cast<qulonglong>(fileBytes / 1024));
}

QString sizeKbText(std::uint64_t bytes)
{
    return QString::number(static_cast<qulonglong>(bytes / 1024)) + QStringLiteral(" Kb");
}

} // namespace zivu
