// SPDX-License-Identifier: MIT
#include "extract/ftp_reply.h"

#include <QRegularExpression>
#include <QString>
#include <utility>

namespace zivu {

int replyCode(const QByteArray& line)
{
    if (line.size() < 3)
        return -1;
    for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
    }
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-')
        return -1;
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return code >= 100 && code <= 599 ? code : -1;
}

std::optional<QByteArray> ReplyReader::nextLine(Fault& fault)
{
    fault = Fault::None;
    const qsizetype lf = inbox_.indexOf('\n');
    if (lf < 0) {
        if (inbox_.size() > kMaxReplyBytes)
            fault = Fault::TooLong;
        return std::nullopt;
    }
    QByteArray line = inbox_.left(lf);
    inbox_.remove(0, lf + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

ReplyReader::Step ReplyReader::nextReply()
{
    if (partial_)
        return carryOn();
    Step step;
    std::optional<QByteArray> first = nextLine(step.fault);
    if (!first)
        return step;
    return replyFrom(std::move(*first));
}

ReplyReader::Step ReplyReader::replyFrom(QByteArray first)
{
    Step step;
    FtpReply reply;
    reply.code = replyCode(first);
    if (reply.code < 0) {
        step.fault = Fault::Unreadable;
        step.line = std::move(first);
        return step;
    }
    const bool multiLine = first.size() > 3 && first.at(3) == '-';
    partialBytes_ = first.size();
    reply.lines.append(std::move(first));
    if (!multiLine) {
        step.reply = std::move(reply);
        return step;
    }
    partial_ = std::move(reply);
    return carryOn();
}

ReplyReader::Step ReplyReader::carryOn()
{
    Step step;
    const QByteArray code = partial_->lines.first().left(3);
    for (;;) {
        std::optional<QByteArray> line = nextLine(step.fault);
        if (step.fault != Fault::None)
            partial_.reset();
        if (!line)
            return step;
        partialBytes_ += line->size();
        const bool last = line->startsWith(code) && (line->size() == 3 || line->at(3) == ' ');
        partial_->lines.append(std::move(*line));
        if (partialBytes_ > kMaxReplyBytes)
            step.fault = Fault::TooLong;
        else if (partial_->lines.size() > kMaxReplyLines)
            step.fault = Fault::TooManyLines;
        if (step.fault != Fault::None) {
            partial_.reset();
            return step;
        }
        if (last) {
            step.reply = std::move(*partial_);
            partial_.reset();
            return step;
        }
    }
}

QList<QByteArray> featureNames(const QList<QByteArray>& lines)
{
    QList<QByteArray> names;
    for (const QByteArray& line : lines) {
        const QByteArray feature = line.trimmed();
        const qsizetype blank = feature.indexOf(' ');
        if (!feature.isEmpty())
            names.append((blank < 0 ? feature : feature.left(blank)).toUpper());
    }
    return names;
}

FeatureTail::Line FeatureTail::take(const QByteArray& line)
{
    if (!closed_ && line.startsWith(' ')) {
        if (features_.size() >= kMaxReplyLines)
            return Line::TooMany;
        features_.append(line);
        return Line::Feature;
    }
    if (!closed_ && replyCode(line) == 211) {
        closed_ = true;
        return Line::Closing;
    }
    return Line::Other;
}

std::optional<quint16> passivePort(const QByteArray& line)
{
    static const QRegularExpression numbers(QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
    const QRegularExpressionMatch m = numbers.match(QString::fromLatin1(line.mid(4)));
    int parts[6] = {};
    bool ok = m.hasMatch();
    for (int i = 0; ok && i < 6; ++i) {
        parts[i] = m.captured(i + 1).toInt(&ok);
        ok = ok && parts[i] <= 255;
    }
    const int port = parts[4] * 256 + parts[5];
    if (!ok || port == 0)
        return std::nullopt;
    return quint16(port);
}

std::optional<QByteArray> quotedFolder(const QByteArray& line)
{
    const qsizetype open = line.indexOf('"');
    const qsizetype close = open < 0 ? -1 : line.indexOf('"', open + 1);
    if (close < 0)
        return std::nullopt;
    return line.mid(open + 1, close - open - 1);
}

std::optional<std::uint64_t> sizeValue(const QByteArray& line)
{
    const QByteArray value = line.mid(4).trimmed();
    bool ok = !value.isEmpty() && value.size() <= 19;
    for (char c : value)
        ok = ok && c >= '0' && c <= '9';
    const qulonglong size = ok ? value.toULongLong(&ok) : 0;
    if (!ok)
        return std::nullopt;
    return std::uint64_t(size);
}

} // namespace zivu
