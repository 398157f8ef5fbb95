// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"

#include "image/names.h"
#include "text/engine_error.h"
#include "text/message_table.h"
#include "text/progress_text.h"

#include <QJsonDocument>
#include <QLocale>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zivu::cli {

void printOut(const QString& text)
{
    const QByteArray b = text.toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stdout);
    std::fputc('\n', stdout);
}

void printErr(const QString& text)
{
    const QByteArray b = text.toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
    std::fputc('\n', stderr);
}

int intValue(const OptionParser& parser, const QCommandLineOption& option, int min, int max)
{
    bool ok = false;
    const int v = parser.value(option).toInt(&ok);
    if (!ok || v < min || v > max)
        throw UsageError{MessageTable::builtIn().format(QStringLiteral("Str725"),
                                                        {option.names().first(), QString::number(min), QString::number(max)}),
                         QStringLiteral("Str725")};
    return v;
}

bool parseOrHelp(OptionParser& parser, const QStringList& args, const QString& synopsis, int positionals)
{
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    parser.addOption(help);
    parser.parse(args);
    if (parser.isSet(help)) {
        printOut("usage: zivu " + synopsis);
        printOut(parser.helpText().section('\n', 1));
        return false;
    }
    // A negative count: at least that many.
    const qsizetype given = parser.positionalArguments().size();
    if (positionals < 0 ? given < -positionals : given != positionals)
        throw UsageError{QStringLiteral("expected: zivu %1").arg(synopsis)};
    return true;
}

QJsonObject jsonDocument(const QString& command)
{
    return QJsonObject{{QStringLiteral("schema"), kJsonSchema}, {QStringLiteral("command"), command}};
}

void addJsonImage(QJsonObject& object, const QString& imageArgument)
{
    object.insert(QStringLiteral("image"), shownArgument(imageArgument));
    const QByteArray bytes = nativeArgument(imageArgument);
    if (QString::fromUtf8(bytes).toUtf8() != bytes)
        object.insert(QStringLiteral("image_bytes"), QString::fromLatin1(bytes.toBase64()));
}

QJsonObject jsonError(const QString& command, const QString& kind, const QString& text, int exitCode,
                      const QString& imageArgument)
{
    QJsonObject o = jsonDocument(command);
    if (!imageArgument.isNull())
        addJsonImage(o, imageArgument);
    o.insert(QStringLiteral("kind"), kind);
    o.insert(QStringLiteral("error"), text);
    o.insert(QStringLiteral("exit_code"), exitCode);
    return o;
}

QString jsonLine(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

namespace {

QString writeErrorText(int error)
{
    const MessageTable& messages = MessageTable::builtIn();
    return error != 0 ? messages.format(QStringLiteral("Str306"), {QString::fromLocal8Bit(std::strerror(error))})
                      : messages.MessageText(QStringLiteral("Str307"));
}

} // namespace

void writeOut(const QByteArray& bytes)
{
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout) !=
            static_cast<size_t>(bytes.size()) ||
        std::ferror(stdout)) {
        const int error = errno;
        throw EngineError(ErrorKind::LocalIo, writeErrorText(error),
                          QString::fromLatin1(error != 0 ? "Str306" : "Str307"), {});
    }
}

void flushOut()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        throw EngineError(ErrorKind::LocalIo, writeErrorText(error),
                          QString::fromLatin1(error != 0 ? "Str306" : "Str307"), {});
    }
}

QString outputFailure()
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = flushed ? 0 : errno;
    if (flushed && !std::ferror(stdout))
        return {};
    return writeErrorText(error);
}

namespace {

constexpr char16_t kEscapedByte = 0xDC00; // + the byte, for bytes 0x80..0xFF

bool isEscapedByte(char16_t u)
{
    return u >= 0xDC80 && u <= 0xDCFF;
}

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when there is none.
int utf8SequenceAt(const unsigned char* p, std::size_t n, char32_t& cp)
{
    const unsigned char b = p[0];
    int len = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (n < static_cast<std::size_t>(len))
        return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

} // namespace

QString argumentFromBytes(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const std::size_t n = std::strlen(text);
    QString out;
    for (std::size_t i = 0; i < n;) {
        char32_t cp = 0;
        if (p[i] < 0x80) {
            out += QChar(static_cast<char16_t>(p[i]));
            ++i;
        } else if (const int len = utf8SequenceAt(p + i, n - i, cp)) {
            out += QString::fromUcs4(&cp, 1);
            i += static_cast<std::size_t>(len);
        } else {
            out += QChar(static_cast<char16_t>(kEscapedByte + p[i]));
            ++i;
        }
    }
    return out;
}

namespace {

bool hasEscapedBytes(const QString& arg)
{
    for (int i = 0; i < arg.size(); ++i) {
        const QChar c = arg[i];
        if (c.isHighSurrogate() && i + 1 < arg.size() && arg[i + 1].isLowSurrogate())
            ++i;
        else if (isEscapedByte(c.unicode()))
            return true;
    }
    return false;
}

} // namespace

QStringList argumentsFrom(int argc, char** argv)
{
    QStringList out;
    for (int i = 0; i < argc; ++i)
        out << argumentFromBytes(argv[i]);
    return out;
}

QByteArray nativeArgument(const QString& arg)
{
    QByteArray out;
    qsizetype start = 0; // of the text run not yet encoded
    for (qsizetype i = 0; i < arg.size(); ++i) {
        const QChar c = arg[i];
        if (c.isHighSurrogate() && i + 1 < arg.size() && arg[i + 1].isLowSurrogate()) {
            ++i;
        } else if (isEscapedByte(c.unicode())) {
            out += arg.mid(start, i - start).toUtf8();
            out += static_cast<char>(c.unicode() - kEscapedByte);
            start = i + 1;
        }
    }
    out += arg.mid(start).toUtf8();
    return out;
}

QString shownArgument(const QString& arg)
{
    if (!hasEscapedBytes(arg))
        return arg;
    return showName(nativeArgument(arg).toStdString());
}

QString rateText(std::uint64_t bytes, qint64 ms)
{
    if (ms <= 0)
        return QStringLiteral("0");
    const QString t = speedText(static_cast<double>(bytes) / 1024.0 / (static_cast<double>(ms) / 1000.0), QLocale::c());
    return t.isEmpty() ? QStringLiteral("0") : t.startsWith(u'.') ? u'0' + t : t;
}

QString etaText(std::uint64_t done, std::uint64_t total, qint64 ms)
{
    if (done == 0 || total <= done || ms <= 0)
        return {};
    const double left = static_cast<double>(total - done) * static_cast<double>(ms) / static_cast<double>(done);
    return QStringLiteral("  ETA ") + elapsedText(static_cast<qint64>(left), QLocale::c());
}

void TerminalBar::draw(const QString& text)
{
    const QByteArray b = "\r" + text.toUtf8() + "\x1b[K";
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void TerminalBar::clear()
{
    if (shown_) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
}

} // namespace zivu::cli
