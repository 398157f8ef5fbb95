// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <algorithm>
#include <cstdint>
#include <optional>

namespace zivu {

// One reply of the console: its code and every line as received (no line ends).
struct FtpReply {
    int code = 0;
    QList<QByteArray> lines;

    bool isPreliminary() const { return code >= 100 && code < 200; }
};

// A reply bigger than this is no console's; reading stops instead of growing without end.
constexpr qsizetype kMaxReplyBytes = 64 * 1024;
constexpr int kMaxReplyLines = 1000;

// The code of a reply's first line: three digits followed by a blank, a hyphen or nothing;
// -1 when the line has none.
int replyCode(const QByteArray& line);

// Frames the bytes of the control connection into lines and replies. It only reads what it is
// fed, so the framing is the same whatever the socket does and can be tried without one.
class ReplyReader {
public:
    enum class Fault {
        None,
        Unreadable,   // a first line without a code
        TooLong,      // a line, or a reply's lines together, past kMaxReplyBytes
        TooManyLines, // a multi-line reply past kMaxReplyLines
    };
    struct Step {
        std::optional<FtpReply> reply; // a whole reply, multi-line ones joined
        Fault fault = Fault::None;
        QByteArray line; // the line at fault, for Unreadable
        bool ready() const { return reply || fault != Fault::None; }
    };

    void feed(const QByteArray& bytes) { inbox_ += bytes; }
    // How much more may be fed before a line without its end is too long.
    qsizetype room() const { return std::max<qsizetype>(0, kMaxReplyBytes + 1 - inbox_.size()); }
    bool hasLine() const { return inbox_.contains('\n'); }
    // One whole line without its line end; nullopt while it is incomplete. A line past the
    // limit without its end is TooLong.
    std::optional<QByteArray> nextLine(Fault& fault);
    // The next reply when all its lines are in; nothing ready while some are missing.
    Step nextReply();
    // The same with its first line already taken (by whoever read lines before it).
    Step replyFrom(QByteArray first);
    // A reply cut off (a deadline passed within it): its lines read so far go.
    void dropPartial() { partial_.reset(); }
    void clear()
    {
        inbox_.clear();
        partial_.reset();
    }

private:
    Step carryOn();

    QByteArray inbox_; // received, not yet taken as lines
    std::optional<FtpReply> partial_;
    qsizetype partialBytes_ = 0;
};

// FEAT's lines between its first and its last: the first word of each, upper case.
QList<QByteArray> featureNames(const QList<QByteArray>& lines);

// A FEAT answered "211 Extensions supported:" (a blank, not a hyphen) with the list after it,
// as consoles do: whether lines follow is known only from what comes next. This reads the
// lines that follow until one that begins another reply.
class FeatureTail {
public:
    enum class Line {
        Feature, // begins with a blank
        Closing, // the 211 that ends the list
        Other,   // the first line of the next reply
        TooMany, // a feature past kMaxReplyLines
    };
    Line take(const QByteArray& line);
    const QList<QByteArray>& features() const { return features_; }

private:
    QList<QByteArray> features_;
    bool closed_ = false;
};

// The port of a 227 reply's "h1,h2,h3,h4,p1,p2"; nullopt when it names none (or port 0).
// The address is not taken: it is the console's idea of itself.
std::optional<quint16> passivePort(const QByteArray& line);

// The folder of a 257 reply: the text between its first two quotes.
std::optional<QByteArray> quotedFolder(const QByteArray& line);

// The number of a 213 reply to SIZE: digits only, nullopt for anything else.
std::optional<std::uint64_t> sizeValue(const QByteArray& line);

} // namespace zivu
