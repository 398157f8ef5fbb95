// SPDX-License-Identifier: MIT
#include "extract/ftp_client.h"

#include "image/names.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

FtpError::FtpError(const QString& text, int code) : EngineError(ErrorKind::Ftp, text), code_(code) {}
FtpError::FtpError(const MessageTable& messages, const QString& key, QStringList args, int code)
    : EngineError(ErrorKind::Ftp, messages, key, std::move(args)), code_(code)
{}
FtpError::FtpError(const QString& text, QString key, QStringList args, int code)
    : EngineError(ErrorKind::Ftp, text, std::move(key), std::move(args)), code_(code)
{}
FtpError::FtpError(ErrorKind kind, const MessageTable& messages, const QString& key, QStringList args, int code)
    : EngineError(kind, messages, key, std::move(args)), code_(code)
{}

namespace {

// Every wait is cut into slices this short so that deadlines and cancel() are seen soon.
constexpr int kSliceMs = 100;
// A reply bigger than this is no console's; stop reading instead of growing without end.
constexpr qsizetype kMaxReplyBytes = 64 * 1024;
constexpr int kMaxReplyLines = 1000;
constexpr qint64 kChunkBytes = 256 * 1024;
constexpr std::uint64_t kWorkEventBytes = 1 << 20;
// A count that rose is reported about this often, so a slow console's bar still moves.
constexpr qint64 kWorkEventMs = 100;
// How long a send of a growing file waits at a time for more of it.
constexpr int kGrowingWaitMs = 1;
// After a failed transfer a server may still send its 226; take it if it comes at once.
constexpr int kDrainMs = 250;
// A run of 1xx replies this long means the server will never give a final one.
constexpr int kMaxPreliminary = 8;
// Error texts show at most this much of a reply line.
constexpr qsizetype kShownLineBytes = 200;
// How long a second session's greeting is waited for while the first is still open.
constexpr int kBesideGreetingMs = 3000;
// After a cut transfer, how long the STOR's own final reply is waited for before the DELE.
constexpr int kFinalAfterCutMs = 500;

// What a console answers a STOR with at its end (not what it answers a DELE with).
bool isStorFinal(int code)
{
    return code == 225 || code == 226 || code == 425 || code == 426 || code == 451 || code == 452 || code == 552;
}

// A folder listing bigger than this is no console's.
constexpr qsizetype kMaxListingBytes = 16 * 1024 * 1024;
// Data from the console comes at least this fast, or it is taken as never ending.
constexpr qint64 kFloorBytesPerSecond = 64 * 1024;

// A TCP connect cut into slices: the fd once connected, else -1 with errno (ETIMEDOUT when
// the limit passed). stop() is asked between slices and may throw.
template <typename Stop>
int connectSliced(quint32 ipv4, quint16 port, int timeoutMs, Stop stop)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipv4);
    address.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0)
        return fd;
    if (errno != EINPROGRESS) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        try {
            stop();
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (deadline.hasExpired()) {
            ::close(fd);
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, int(std::clamp<qint64>(deadline.remainingTime(), 1, 100)));
        if (rc <= 0)
            continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err == 0)
            return fd;
        ::close(fd);
        errno = err;
        return -1;
    }
}

// The range the kernel takes ports from when asked for port 0.
std::pair<quint16, quint16> ephemeralPorts()
{
    unsigned low = 32768;
    unsigned high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        unsigned a = 0;
        unsigned b = 0;
        if (std::fscanf(f, "%u %u", &a, &b) == 2 && a >= 1024 && a <= b && b <= 65535) {
            low = a;
            high = b;
        }
        std::fclose(f);
    }
    return {quint16(low), quint16(high)};
}

// A listening socket at port (0: the kernel's choice), or -1 with errno.
int listenAt(quint32 localIpv4, quint16 port, bool reuse)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    if (reuse)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(localIpv4);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A new port for every transfer, as consoles expect. The kernel's own search (port 0) must
// skip every port a data connection left in TIME_WAIT and walks the longer the more there
// are: with thousands of files a minute it took milliseconds a file. So a few ports of its
// range are tried at random first, with SO_REUSEADDR, which takes a port held only by the
// TIME_WAIT of our own earlier data connections (their listener had it too) and is refused
// one anybody else holds. The kernel's search, without SO_REUSEADDR (with it that search
// gets slower still), is the fallback.
int openDataListener(quint32 localIpv4, quint16 avoid, std::pair<quint16, quint16> range, std::minstd_rand& random)
{
    std::uniform_int_distribution<unsigned> pick(range.first, range.second);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto port = quint16(pick(random));
        if (port == avoid)
            continue;
        const int fd = listenAt(localIpv4, port, true);
        if (fd >= 0 || errno != EADDRINUSE)
            return fd;
    }
    return listenAt(localIpv4, 0, false);
}

int sliceOf(const QDeadlineTimer& deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, kSliceMs));
}

QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

// The code of a reply's first line: three digits followed by a blank, a hyphen or nothing.
int codeOf(const QByteArray& line)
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

bool sameHost(const QHostAddress& a, const QHostAddress& b)
{
    bool okA = false;
    bool okB = false;
    const quint32 v4a = a.toIPv4Address(&okA);
    const quint32 v4b = b.toIPv4Address(&okB);
    if (okA && okB)
        return v4a == v4b;
    return a.isEqual(b, QHostAddress::TolerantConversion);
}

bool hasLineBreakOrNul(const QByteArray& bytes)
{
    return bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0');
}

// What the socket still holds of the bytes handed to it: not sent yet, or sent and not
// acknowledged by the peer. nullopt where the platform cannot tell.
std::optional<std::uint64_t> heldBySocket(int fd)
{
#ifdef SIOCOUTQ
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0)
        return std::uint64_t(queued);
#else
    (void)fd;
#endif
    return std::nullopt;
}

// The count of a file's work events: bytes the console acknowledged. Those may still sit in
// its receive buffer, so the count stays short of the file's end until its final reply.
class AcknowledgedCount {
public:
    AcknowledgedCount(std::uint64_t total, TransferProgress& progress) : total_(total), progress_(progress)
    {
        since_.start();
    }
    void setSocket(int fd) { fd_ = fd; }
    void handed(std::uint64_t bytes) { sent_ += bytes; }
    // Reports the count when it rose by a work event's worth or for a while (force: when it
    // rose at all). True when the console took bytes since the last call.
    bool update(bool force)
    {
        if (!force && sent_ - reported_ < kWorkEventBytes && since_.elapsed() < kWorkEventMs)
            return false;
        const std::optional<std::uint64_t> held = fd_ >= 0 ? heldBySocket(fd_) : std::nullopt;
        const std::uint64_t acked = sent_ - std::min(sent_, held.value_or(0));
        const bool moved = acked > acked_;
        acked_ = std::max(acked_, acked);
        const std::uint64_t shown = total_ == 0 ? 0 : std::min(acked_, total_ - 1);
        if (shown > reported_ && (force || shown - reported_ >= kWorkEventBytes || since_.elapsed() >= kWorkEventMs)) {
            reported_ = shown;
            since_.restart();
            progress_.work(shown);
        }
        return moved;
    }
    // Whether the console acknowledged all bytes handed over, as of the last update().
    bool allTaken() const { return acked_ >= sent_; }
    // The console's final reply says it has the file.
    void complete()
    {
        if (total_ > reported_) {
            reported_ = total_;
            progress_.work(total_);
        }
    }

private:
    const std::uint64_t total_;
    TransferProgress& progress_;
    int fd_ = -1;
    std::uint64_t sent_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t reported_ = 0;
    QElapsedTimer since_;
};

template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

} // namespace

static_assert(std::atomic<int>::is_always_lock_free, "cancel() runs in signal handlers");

struct FtpClient::Impl {
    explicit Impl(const MessageTable& m) : messages(m) {}

    const MessageTable& messages;
    // Lock-free, so that cancel() may run in a signal handler. A wait fails once more
    // cancels came than the cleanup in progress has taken on.
    std::atomic<int> cancels{0};
    int cancelsTaken = 0;

    std::unique_ptr<QTcpSocket> control;
    QByteArray inbox; // bytes received on the control connection, not yet taken as lines
    QHostAddress peer;
    int connectTimeoutMs = 250;
    int replyTimeoutMs = 30000;
    bool passive = false;
    QByteArray secret;                      // the login's password: a reply that repeats it is withheld
    std::optional<QList<QByteArray>> feats; // FEAT's answer, once asked
    // Between a STOR's 1xx and its end: an error that leaves the protocol out of step only
    // marks it, so that the store can still send its DELE before it closes.
    bool storing = false;
    bool outOfStep = false;
    bool finalTaken = false; // the STOR's final reply was read
    // The login of this connection, for a new one after a passive port that failed.
    std::optional<FtpLogin> loginUsed;
    std::vector<char> sendBuffer;
    // Where active data connections are listened for: the port of the last one, the range
    // ports are picked from (read once it is needed), the picker.
    quint16 lastDataPort = 0;
    std::optional<std::pair<quint16, quint16>> dataPorts;
    std::minstd_rand portPicker{std::random_device{}()};
    DialogueWatch dialogue; // none: nobody reads along

    // --- the dialogue as a user reads along

    void tellCommand(const QByteArray& verb, const QByteArray& argument) const
    {
        if (dialogue)
            dialogue(true, shownCommand(verb, argument));
    }

    void tellReply(const FtpReply& reply) const
    {
        if (!dialogue)
            return;
        if (repeatsSecret(reply)) {
            dialogue(false, withheld(reply.code));
            return;
        }
        for (const QByteArray& line : reply.lines)
            dialogue(false, shownLine(line));
    }

    // --- errors

    void drop()
    {
        if (control) {
            control->abort();
            control.reset();
        }
        inbox.clear();
    }

    // Escaped and cut, nothing replaced inside: a mask over the password wherever it occurs
    // in a name or a folder would tell what the password is.
    QString shownLine(const QByteArray& line) const
    {
        const bool cut = line.size() > kShownLineBytes;
        const QString text = showName((cut ? line.left(kShownLineBytes) : line).toStdString());
        return cut ? text + QStringLiteral("...") : text;
    }

    // Case ignored: an echo in capitals still gives the password away.
    bool repeatsSecret(const QByteArray& text) const
    {
        return !secret.isEmpty() && text.toLower().contains(secret.toLower());
    }

    QString withheld(int code) const
    {
        return messages.format(QStringLiteral("Str315"), {code > 0 ? QString::number(code) : QString()}).trimmed();
    }

    // Text of the console's: whole, or only its code when it repeats the password anywhere.
    QString shownReplyLine(const QByteArray& line, int code) const
    {
        return repeatsSecret(line) ? withheld(code) : shownLine(line);
    }
    bool repeatsSecret(const FtpReply& reply) const
    {
        return std::any_of(reply.lines.begin(), reply.lines.end(),
                           [this](const QByteArray& line) { return repeatsSecret(line); });
    }
    QString shownReply(const FtpReply& reply) const
    {
        return repeatsSecret(reply) ? withheld(reply.code) : shownLine(reply.lines.value(0));
    }

    QString shownCommand(const QByteArray& verb, const QByteArray& argument) const
    {
        if (argument.isNull())
            return shownLine(verb);
        if (verb == "PASS")
            return QStringLiteral("PASS ****");
        return shownLine(verb + ' ' + argument);
    }

    [[noreturn]] void refused(const QString& what, const FtpReply& reply) const
    {
        throw FtpError(messages, QStringLiteral("Str72"), {what, shownReply(reply)}, reply.code);
    }

    [[noreturn]] void failDropping(const FtpError& error)
    {
        if (storing)
            outOfStep = true; // the store closes after its DELE
        else
            drop();
        throw error;
    }
    [[noreturn]] void failDropping(const QString& key, QStringList args)
    {
        failDropping(FtpError(messages, key, std::move(args), 0));
    }

    [[noreturn]] void lost(const QString& what) { failDropping(QStringLiteral("Str74"), {what}); }

    [[noreturn]] void noReply(const QString& what)
    {
        failDropping(QStringLiteral("Str73"), {what, seconds(replyTimeoutMs)});
    }

    [[noreturn]] void unreadable(const QString& what, const QByteArray& line, bool dropping)
    {
        const FtpError error(messages, QStringLiteral("Str75"), {what, shownReplyLine(line, codeOf(line))}, 0);
        if (dropping)
            failDropping(error);
        throw error;
    }

    void checkCancel(const QString& what)
    {
        if (cancels.load() > cancelsTaken)
            failDropping(QStringLiteral("Str84"), {what});
    }

    void requireConnected() const
    {
        if (!control || control->state() != QAbstractSocket::ConnectedState)
            throw FtpError(messages, QStringLiteral("Str77"), {}, 0);
    }

    void checkArgument(const QByteArray& verb, const QByteArray& argument) const
    {
        if (hasLineBreakOrNul(verb) || hasLineBreakOrNul(argument))
            throw FtpError(messages, QStringLiteral("Str78"), {QString::fromLatin1(verb.left(16))}, 0);
    }

    // --- the control connection

    // Whether the console closed the control connection; takes in what it sent meanwhile.
    bool controlGone()
    {
        if (!control || control->state() != QAbstractSocket::ConnectedState)
            return true;
        pollfd p{int(control->socketDescriptor()), POLLIN, 0};
        if (p.fd >= 0 && ::poll(&p, 1, 0) > 0)
            control->waitForReadyRead(0);
        return control->state() != QAbstractSocket::ConnectedState;
    }

    // A console's own TCP holds a reply back (Nagle) until its last one is acknowledged, and
    // Linux delays that acknowledgement by up to 40 ms when we have nothing to send: a 150
    // followed by a quick 226 would cost that on every file. The flag does not stay set.
    void quickAck() const
    {
#ifdef TCP_QUICKACK
        if (control) {
            const int on = 1;
            ::setsockopt(int(control->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
#endif
    }

    bool replyWaiting() const
    {
        return control && (control->bytesAvailable() > 0 || inbox.contains('\n'));
    }

    // One line without its line end; nullopt when the deadline passes first.
    std::optional<QByteArray> readLine(const QDeadlineTimer& deadline, const QString& what)
    {
        for (;;) {
            const qsizetype lf = inbox.indexOf('\n');
            if (lf >= 0) {
                QByteArray line = inbox.left(lf);
                inbox.remove(0, lf + 1);
                if (line.endsWith('\r'))
                    line.chop(1);
                return line;
            }
            if (inbox.size() > kMaxReplyBytes)
                tooLong(what);
            if (control->bytesAvailable() > 0) {
                inbox += control->read(kMaxReplyBytes + 1 - inbox.size());
                continue;
            }
            checkCancel(what);
            if (control->state() != QAbstractSocket::ConnectedState)
                lost(what);
            if (deadline.hasExpired())
                return std::nullopt;
            quickAck();
            control->waitForReadyRead(sliceOf(deadline));
        }
    }

    [[noreturn]] void tooLong(const QString& what)
    {
        failDropping(QStringLiteral("Str76"), {what, QString::number(kMaxReplyBytes / 1024)});
    }
    [[noreturn]] void tooManyLines(const QString& what)
    {
        failDropping(QStringLiteral("Str116"), {what, QString::number(kMaxReplyLines)});
    }

    // A whole reply, multi-line ones joined; nullopt when the deadline passes first.
    std::optional<FtpReply> readReply(const QDeadlineTimer& deadline, const QString& what,
                                      std::optional<QByteArray> first = std::nullopt)
    {
        if (!first)
            first = readLine(deadline, what);
        if (!first)
            return std::nullopt;
        FtpReply reply;
        reply.code = codeOf(*first);
        if (reply.code < 0)
            unreadable(what, *first, true);
        reply.lines.append(*first);
        if (first->size() > 3 && first->at(3) == '-') {
            const QByteArray code = first->left(3);
            qsizetype total = first->size();
            for (;;) {
                std::optional<QByteArray> line = readLine(deadline, what);
                if (!line)
                    return std::nullopt;
                total += line->size();
                reply.lines.append(*line);
                if (total > kMaxReplyBytes)
                    tooLong(what);
                if (reply.lines.size() > kMaxReplyLines)
                    tooManyLines(what);
                if (line->startsWith(code) && (line->size() == 3 || line->at(3) == ' '))
                    break;
            }
        }
        tellReply(reply);
        return reply;
    }

    FtpReply awaitReply(const QString& what)
    {
        std::optional<FtpReply> reply = readReply(QDeadlineTimer(replyTimeoutMs), what);
        if (!reply)
            noReply(what);
        return *reply;
    }

    // A final reply, past any 1xx that come first.
    FtpReply awaitFinalReply(const QString& what)
    {
        FtpReply reply = awaitReply(what);
        for (int i = 0; reply.isPreliminary(); ++i) {
            if (i == kMaxPreliminary)
                unreadable(what, reply.lines.value(0), true);
            reply = awaitReply(what);
        }
        return reply;
    }

    // A FEAT answered "211 Extensions supported:" with the list after it, as a console does,
    // instead of "211-": whether lines follow is known only from what comes next, so a NOOP
    // marks the end. The lines before its reply that begin with a blank are the features, a
    // 211 line closes them.
    QList<QByteArray> featureLinesAfter(const QString& what)
    {
        const QString noop = QStringLiteral("NOOP");
        send("NOOP", QByteArray(), noop);
        const QDeadlineTimer deadline(replyTimeoutMs);
        QList<QByteArray> features;
        bool closed = false;
        for (;;) {
            std::optional<QByteArray> line = readLine(deadline, what);
            if (!line)
                noReply(what);
            if (!closed && line->startsWith(' ')) {
                if (features.size() >= kMaxReplyLines)
                    tooManyLines(what);
                features.append(*line);
                continue;
            }
            if (!closed && codeOf(*line) == 211) {
                closed = true;
                continue;
            }
            std::optional<FtpReply> reply = readReply(deadline, noop, std::move(*line));
            if (!reply)
                noReply(noop);
            return features;
        }
    }

    // Replies that may still come after a failed transfer; none is waited for long.
    void drain(const QString& what)
    {
        const QDeadlineTimer deadline(kDrainMs);
        try {
            while (control && readReply(deadline, what)) {
            }
        } catch (const FtpError&) {
            // The connection is gone or out of step; drop() already closed it.
        }
    }

    void send(const QByteArray& verb, const QByteArray& argument, const QString& what)
    {
        checkArgument(verb, argument);
        requireConnected();
        checkCancel(what);
        QByteArray line = verb;
        if (!argument.isNull())
            line += ' ' + argument;
        line += "\r\n";
        tellCommand(verb, argument);
        control->write(line);
        const QDeadlineTimer deadline(replyTimeoutMs);
        while (control->bytesToWrite() > 0) {
            checkCancel(what);
            if (control->state() != QAbstractSocket::ConnectedState)
                lost(what);
            if (deadline.hasExpired())
                noReply(what);
            control->waitForBytesWritten(sliceOf(deadline));
        }
    }

    FtpReply exchange(const QByteArray& verb, const QByteArray& argument, std::initializer_list<int> accepted)
    {
        const QString what = shownCommand(verb, argument);
        send(verb, argument, what);
        return acceptedReply(what, accepted);
    }

    FtpReply acceptedReply(const QString& what, std::initializer_list<int> accepted)
    {
        FtpReply reply = awaitReply(what);
        if (std::find(accepted.begin(), accepted.end(), reply.code) == accepted.end())
            refused(what, reply);
        return reply;
    }

    // Our own non-blocking connect, so that its wait is cut into slices like every other
    // (Qt abandons an attempt whose waitForConnected() times out). nullptr with errno set
    // when it fails; ETIMEDOUT when timeoutMs passed.
    std::unique_ptr<QTcpSocket> connectTo(const QHostAddress& address, quint16 port, int timeoutMs, const QString& what)
    {
        checkCancel(what);
        bool v4 = false;
        const quint32 ip = address.toIPv4Address(&v4);
        if (!v4) {
            errno = EAFNOSUPPORT;
            return nullptr;
        }
        const int fd = connectSliced(ip, port, timeoutMs, [&] { checkCancel(what); });
        if (fd < 0)
            return nullptr;
        auto socket = std::make_unique<QTcpSocket>();
        socket->setReadBufferSize(4 * kMaxReplyBytes);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            errno = EBADF;
            return nullptr;
        }
        return socket;
    }

    // --- the data connection

    // The data connection of a transfer: a PORT listener (the console connects once the
    // transfer's command went), or a passive connection made now. Each command goes only
    // after the reply to the one before: console servers read one command per segment and
    // drop what follows it.
    void openDataChannel(const QString& what, std::unique_ptr<QTcpServer>& listener, std::unique_ptr<QTcpSocket>& data)
    {
        if (!passive) {
            QByteArray argument;
            auto made = listenActive(argument, what);
            const QString portWhat = shownCommand("PORT", argument);
            send("PORT", argument, portWhat);
            acceptedReply(portWhat, {200});
            listener = std::move(made);
            return;
        }
        try {
            data = openPassive(what);
        } catch (const FtpError& e) {
            // Consoles bind their passive ports without address reuse: one still in TIME_WAIT
            // gets 425, and every later PASV of that session names a port nobody listens on.
            // A new session gets other ports; a second failure is the error.
            if (!(e.code() == 425 || e.key() == QLatin1String("Str81")) || !loginUsed || !control ||
                control->state() != QAbstractSocket::ConnectedState)
                throw;
            loginAgain(e);
            data = openPassive(what);
        }
    }

    // A new control connection in the same folder; throws `first` when that cannot be had.
    void loginAgain(const FtpError& first)
    {
        QByteArray folder;
        try {
            folder = workingDir();
        } catch (const FtpError&) {
            throw first;
        }
        const FtpLogin again = *loginUsed;
        const std::optional<QList<QByteArray>> known = feats;
        // The new session comes while the old one still holds its place, so the console
        // gives it another slot and with it other passive ports. A console of one session at
        // a time does not greet it: the old one then goes first.
        std::unique_ptr<QTcpSocket> old = std::move(control);
        FtpLogin beside = again;
        beside.replyTimeoutMs = std::min(again.replyTimeoutMs, kBesideGreetingMs);
        bool in = false;
        try {
            logIn(beside);
            in = true;
        } catch (const FtpError& e) {
            if (e.key() == QLatin1String("Str84")) {
                old->abort();
                throw;
            }
        }
        old->abort();
        old.reset();
        try {
            if (!in)
                logIn(again);
        } catch (const FtpError& e) {
            if (e.key() == QLatin1String("Str84"))
                throw;
            throw first;
        }
        loginUsed = again;
        replyTimeoutMs = std::max(1, again.replyTimeoutMs);
        feats = known;
        exchange("CWD", folder, {200, 250});
    }

    QByteArray workingDir()
    {
        const FtpReply reply = exchange("PWD", QByteArray(), {257});
        const QByteArray& line = reply.lines.value(0);
        const qsizetype open = line.indexOf('"');
        const qsizetype close = open < 0 ? -1 : line.indexOf('"', open + 1);
        if (close < 0)
            unreadable(QStringLiteral("PWD"), line, false);
        return line.mid(open + 1, close - open - 1);
    }

    FtpReply logIn(const FtpLogin& login);

    std::unique_ptr<QTcpSocket> openPassive(const QString& what)
    {
        const QString pasv = QStringLiteral("PASV");
        send("PASV", QByteArray(), pasv);
        const FtpReply reply = acceptedReply(pasv, {227});
        // The address in the reply is the console's idea of itself (often a private one behind
        // NAT, or a stranger's); the data goes to the host we are already talking to.
        static const QRegularExpression numbers(QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
        const QByteArray& line = reply.lines.value(0);
        const QRegularExpressionMatch m = numbers.match(QString::fromLatin1(line.mid(4)));
        int parts[6] = {};
        bool ok = m.hasMatch();
        for (int i = 0; ok && i < 6; ++i) {
            parts[i] = m.captured(i + 1).toInt(&ok);
            ok = ok && parts[i] <= 255;
        }
        const int port = parts[4] * 256 + parts[5];
        if (!ok || port == 0)
            unreadable(QStringLiteral("PASV"), line, false);

        // The same host answered the control connection within this time.
        auto data = connectTo(peer, quint16(port), connectTimeoutMs, what);
        if (!data)
            throw FtpError(messages, QStringLiteral("Str81"), {what, QString::fromLocal8Bit(std::strerror(errno))}, 0);
        return data;
    }

    std::unique_ptr<QTcpServer> listenActive(QByteArray& argument, const QString& what)
    {
        auto listener = std::make_unique<QTcpServer>();
        bool v4 = false;
        const quint32 local = control->localAddress().toIPv4Address(&v4);
        if (!v4)
            throw FtpError(messages, QStringLiteral("Str81"), {what, control->localAddress().toString()}, 0);
        if (!dataPorts)
            dataPorts = ephemeralPorts();
        const int fd = openDataListener(local, lastDataPort, *dataPorts, portPicker);
        if (fd < 0)
            throw FtpError(messages, QStringLiteral("Str81"), {what, QString::fromLocal8Bit(std::strerror(errno))}, 0);
        if (!listener->setSocketDescriptor(fd)) {
            ::close(fd);
            throw FtpError(messages, QStringLiteral("Str81"), {what, listener->errorString()}, 0);
        }
        const quint16 port = listener->serverPort();
        lastDataPort = port;
        argument = QByteArray::number((local >> 24) & 0xff) + ',' + QByteArray::number((local >> 16) & 0xff) + ',' +
                   QByteArray::number((local >> 8) & 0xff) + ',' + QByteArray::number(local & 0xff) + ',' +
                   QByteArray::number(port >> 8) + ',' + QByteArray::number(port & 0xff);
        return listener;
    }

    std::unique_ptr<QTcpSocket> acceptActive(QTcpServer& listener, const QString& what)
    {
        const QDeadlineTimer deadline(replyTimeoutMs);
        for (;;) {
            listener.waitForNewConnection(0); // whatever the kernel has queued
            while (listener.hasPendingConnections()) {
                std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
                socket->setParent(nullptr);
                // Anyone on the network may race the console to the open port.
                if (sameHost(socket->peerAddress(), peer))
                    return socket;
                socket->abort();
            }
            checkCancel(what);
            const bool gone = controlGone();
            // A console that cannot connect says so (425) instead of connecting.
            if (replyWaiting()) {
                // A server that connected at its PORT may have sent a listing and its 226
                // already: the queued connection goes before that reply.
                listener.waitForNewConnection(0);
                if (listener.hasPendingConnections())
                    continue;
                const FtpReply reply = awaitReply(what);
                if (!reply.isPreliminary()) {
                    finalTaken = true;
                    refused(what, reply);
                }
            }
            if (gone)
                lost(what);
            if (deadline.hasExpired())
                failDropping(QStringLiteral("Str82"), {what, seconds(replyTimeoutMs)});
            // The control connection is watched too: a console that closes it will not connect.
            pollfd p[2] = {{int(listener.socketDescriptor()), POLLIN, 0},
                           {int(control->socketDescriptor()), POLLIN, 0}};
            ::poll(p, 2, sliceOf(deadline));
            if (p[0].revents != 0)
                listener.waitForNewConnection(0);
        }
    }

    // The data connection broke: the console may have said why; else the link is gone.
    [[noreturn]] void dataLost(const QString& what)
    {
        std::optional<FtpReply> reply;
        try {
            reply = readReply(QDeadlineTimer(kDrainMs), what);
        } catch (const FtpError&) {
        }
        if (reply && !reply->isPreliminary())
            finalDuringTransfer(what, *reply);
        lost(what);
    }

    // A final reply that came while bytes were still to go: a refusal, or the console took
    // less than all.
    [[noreturn]] void finalDuringTransfer(const QString& what, const FtpReply& reply)
    {
        finalTaken = true;
        if (reply.code >= 400) {
            drain(what);
            refused(what, reply);
        }
        throw FtpError(messages, QStringLiteral("Str114"), {what, shownReply(reply)}, reply.code);
    }

    // During a transfer: the console may close the control connection, or answer early.
    void watchControl(const QString& what)
    {
        const bool gone = controlGone();
        if (replyWaiting()) {
            std::optional<FtpReply> reply = readReply(QDeadlineTimer(kDrainMs), what);
            if (reply && !reply->isPreliminary())
                finalDuringTransfer(what, *reply);
        }
        if (gone)
            lost(what);
    }

    // Plain reads and sends, not sendfile: with sendfile the receiver copies each file out of
    // our page cache, long gone from the CPU caches since the copy runs far ahead, and against
    // a server on the same host that measured slower. No stop-and-wait per chunk either: the
    // socket takes what fits and the rest follows as soon as it drains.
    // A growing file goes as far as `growing` has it, asked again before every read; when
    // all of it is sent before it says complete, the end of the data waits for that.
    void sendFile(int localFd, const QString& localFile, std::uint64_t total, QTcpSocket& data,
                  AcknowledgedCount& count, const QString& what, const GrowingFile* growing = nullptr)
    {
        const int fd = int(data.socketDescriptor());
        const int controlFd = int(control->socketDescriptor());
        if (fd < 0)
            lost(what);
        count.setSocket(fd);
        sendBuffer.resize(std::size_t(kChunkBytes));
        std::size_t have = 0;
        std::size_t at = 0;
        std::uint64_t sent = 0;
        bool complete = growing == nullptr;
        std::uint64_t ready = complete ? total : 0;
        QDeadlineTimer stall(replyTimeoutMs);
        for (;;) {
            checkCancel(what);
            if (stall.hasExpired())
                failDropping(QStringLiteral("Str83"), {what, seconds(replyTimeoutMs)});
            if (at == have) {
                if (!complete) {
                    const std::uint64_t before = ready;
                    ready = std::min(total, (*growing)(complete));
                    if (ready > before)
                        stall.setRemainingTime(replyTimeoutMs); // the copy moves
                    if (sent >= ready && !complete) {
                        // Short slices: the copy usually runs ahead, and a wait here is the
                        // upload's own time lost.
                        pollfd p{controlFd, POLLIN, 0};
                        ::poll(&p, 1, std::min(sliceOf(stall), kGrowingWaitMs));
                        if (p.revents != 0)
                            watchControl(what);
                        count.update(false);
                        continue;
                    }
                }
                if (sent >= total)
                    break;
                if (sent >= ready)
                    failDropping(QStringLiteral("Str80"), {localFile, QStringLiteral("the file got shorter")});
                const std::size_t want = std::size_t(std::min<std::uint64_t>(sendBuffer.size(), ready - sent));
                const ssize_t r = ::pread(localFd, sendBuffer.data(), want, off_t(sent));
                if (r == 0)
                    failDropping(QStringLiteral("Str80"), {localFile, QStringLiteral("the file got shorter")});
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    failDropping(QStringLiteral("Str80"), {localFile, QString::fromLocal8Bit(std::strerror(errno))});
                }
                have = std::size_t(r);
                at = 0;
            }
            // MSG_NOSIGNAL: a console that drops the connection gives an error, not a SIGPIPE.
            const ssize_t n = ::send(fd, sendBuffer.data() + at, have - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += std::size_t(n);
                sent += std::uint64_t(n);
                count.handed(std::uint64_t(n));
                stall.setRemainingTime(replyTimeoutMs);
                count.update(false);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                pollfd p[2] = {{fd, POLLOUT, 0}, {controlFd, POLLIN, 0}};
                ::poll(p, 2, sliceOf(stall));
                if (p[1].revents != 0)
                    watchControl(what);
                count.update(false);
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                dataLost(what);
            failDropping(QStringLiteral("Str80"), {localFile, QString::fromLocal8Bit(std::strerror(errno))});
        }
        // The end of the data is what tells the console the file is complete. A shutdown, not
        // a close: the socket stays to tell how much of the rest the console took. One that
        // fails (the console closed its end first) is not the error: its reply says what it
        // did, and the size check finds a short file.
        ::shutdown(fd, SHUT_WR);
    }

    // The final reply to a STOR whose bytes were all handed over. Until it comes the count
    // follows what the console acknowledges; the wait gives up only when neither a reply nor
    // an acknowledgement came within the reply time limit: a stall while bytes are still
    // unacknowledged, else no reply.
    FtpReply awaitStoreEnd(AcknowledgedCount& count, const QString& what)
    {
        const int controlFd = int(control->socketDescriptor());
        QDeadlineTimer stall(replyTimeoutMs);
        count.update(true);
        for (;;) {
            checkCancel(what);
            if (controlGone() || replyWaiting())
                break;
            if (stall.hasExpired() && !count.allTaken())
                failDropping(QStringLiteral("Str83"), {what, seconds(replyTimeoutMs)});
            if (stall.hasExpired())
                noReply(what);
            quickAck();
            pollfd p{controlFd, POLLIN, 0};
            ::poll(&p, 1, int(std::min<qint64>(sliceOf(stall), kWorkEventMs)));
            if (count.update(true))
                stall.setRemainingTime(replyTimeoutMs);
        }
        return awaitFinalReply(what);
    }

    // The bytes of a listing until the console closes the data connection. Bytes that keep
    // trickling in do not hold it open without end: the whole of it has one deadline, the
    // reply time limit plus what its bytes need at kFloorBytesPerSecond.
    QByteArray receiveAll(QTcpSocket& data, const QString& what)
    {
        const int fd = int(data.socketDescriptor());
        const int controlFd = int(control->socketDescriptor());
        if (fd < 0)
            lost(what);
        QByteArray got;
        char buffer[64 * 1024];
        QDeadlineTimer stall(replyTimeoutMs);
        QElapsedTimer whole;
        whole.start();
        const auto allowedMs = [&] {
            return qint64(replyTimeoutMs) + qint64(got.size()) * 1000 / kFloorBytesPerSecond;
        };
        for (;;) {
            checkCancel(what);
            // Nothing at all for that long is said as before.
            if (stall.hasExpired())
                failDropping(QStringLiteral("Str73"), {what, seconds(replyTimeoutMs)});
            if (whole.elapsed() >= allowedMs())
                failDropping(QStringLiteral("Str115"), {what, seconds(int(std::min<qint64>(allowedMs(), INT_MAX)))});
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return got;
            if (n > 0) {
                got.append(buffer, qsizetype(n));
                if (got.size() > kMaxListingBytes)
                    failDropping(QStringLiteral("Str76"), {what, QString::number(kMaxListingBytes / 1024)});
                stall.setRemainingTime(replyTimeoutMs);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                dataLost(what);
            if (controlGone() && !replyWaiting())
                lost(what);
            const QDeadlineTimer end(std::max<qint64>(1, allowedMs() - whole.elapsed()));
            pollfd p[2] = {{fd, POLLIN, 0}, {controlFd, POLLIN, 0}};
            ::poll(p, 2, std::min(sliceOf(stall), sliceOf(end)));
        }
    }

    // After a STOR the console began failed: the file it made goes, so that no partial one
    // stays under its name. Throws first, with what stood in the way of the DELE added.
    [[noreturn]] void removeCut(const QByteArray& name, const FtpError& first)
    {
        const QString addition = deleteCut(name);
        if (addition.isEmpty())
            throw first;
        throw FtpError(first.text() + u' ' + addition, first.key(), first.args(), first.code());
    }

    // The DELE of a cut STOR's file: what stood in its way, or empty.
    QString deleteCut(const QByteArray& name)
    {
        const bool wasOutOfStep = outOfStep;
        outOfStep = false;
        storing = false;
        // The cancel that cut the transfer leaves this cleanup its own bounded waits.
        cancelsTaken = cancels.load();
        const ScopeExit restore([&] { cancelsTaken = 0; });
        const QString shownName = shownLine(name);
        const QString dele = shownCommand("DELE", name);
        QString addition;
        if (controlGone()) {
            addition = messages.format("Str113", {shownName});
        } else {
            try {
                // The STOR's own final reply usually follows the cut at once; one that does not
                // come soon is not waited for, the DELE goes behind it.
                bool behind = false;
                if (!finalTaken) {
                    std::optional<FtpReply> reply = readReply(QDeadlineTimer(kFinalAfterCutMs), what(name));
                    for (int i = 0; reply && reply->isPreliminary() && i < kMaxPreliminary; ++i)
                        reply = readReply(QDeadlineTimer(kFinalAfterCutMs), what(name));
                    behind = !reply || reply->isPreliminary();
                }
                if (!behind)
                    drain(what(name)); // a 426 is often followed by a 226
                send("DELE", name, dele);
                FtpReply reply = awaitReply(dele);
                if (behind && isStorFinal(reply.code))
                    reply = awaitReply(dele); // that was the STOR's late one
                if (behind)
                    outOfStep = true;
                if (reply.code != 200 && reply.code != 250)
                    addition = messages.format("Str112", {shownName, shownReply(reply)});
            } catch (const FtpError& e) {
                addition = messages.format("Str112", {shownName, e.text()});
            }
        }
        if (wasOutOfStep || outOfStep)
            drop();
        outOfStep = false;
        return addition;
    }

    QString what(const QByteArray& name) const
    {
        return shownCommand("STOR", name);
    }

    // A reset, not a close: the console learns at once that the file is cut.
    static void cutData(std::unique_ptr<QTcpServer>& listener, std::unique_ptr<QTcpSocket>& data)
    {
        listener.reset();
        if (!data)
            return;
        const int fd = int(data->socketDescriptor());
        if (fd >= 0) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        data->abort();
        data.reset();
    }

    void store(int localFd, std::optional<std::uint64_t> size, const QString& localText, const QByteArray& remoteName,
               TransferProgress& progress, const GrowingFile* growing);
};

FtpClient::FtpClient(const MessageTable& messages) : impl_(std::make_unique<Impl>(messages)) {}

FtpClient::~FtpClient() = default;

FtpReply FtpClient::Impl::logIn(const FtpLogin& login)
{
    Impl& d = *this;
    d.drop();
    d.loginUsed.reset();
    d.replyTimeoutMs = std::max(1, login.replyTimeoutMs);
    d.passive = login.passive;
    const QString where = login.host + u':' + QString::number(login.port);
    d.checkCancel(where);

    d.secret = login.password;
    d.connectTimeoutMs = std::max(1, login.connectTimeoutMs);
    // PORT and PASV speak IPv4 only.
    QHostAddress address;
    if (!address.setAddress(login.host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        const QHostInfo info = QHostInfo::fromName(login.host);
        address.clear();
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address = a;
                break;
            }
        }
        if (address.isNull()) {
            const QString why = info.error() != QHostInfo::NoError ? info.errorString()
                                                                   : QStringLiteral("no IPv4 address");
            d.failDropping(QStringLiteral("Str70"), {where, why});
        }
    }
    d.control = d.connectTo(address, login.port, d.connectTimeoutMs, where);
    if (!d.control) {
        if (errno == ETIMEDOUT)
            d.failDropping(QStringLiteral("Str71"), {where, QString::number(d.connectTimeoutMs)});
        d.failDropping(QStringLiteral("Str70"), {where, QString::fromLocal8Bit(std::strerror(errno))});
    }
    d.peer = d.control->peerAddress();
    // Commands are short and each waits for its reply: no Nagle delay for any of them.
    d.control->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    try {
        const FtpReply greeting = d.awaitFinalReply(where);
        if (greeting.code != 220)
            d.refused(where, greeting);
        const FtpReply user = d.exchange("USER", login.user, {230, 331});
        if (user.code == 331)
            d.exchange("PASS", login.password, {230});
        d.exchange("TYPE", "I", {200});
        d.exchange("SYST", QByteArray(), {200, 215, 500});
        d.loginUsed = login;
        return greeting;
    } catch (const FtpError&) {
        // Not logged in means not connected.
        d.drop();
        throw;
    }
}

FtpReply FtpClient::connectAndLogin(const FtpLogin& login)
{
    impl_->feats.reset();
    return impl_->logIn(login);
}

bool FtpClient::isConnected() const
{
    return impl_->control && impl_->control->state() == QAbstractSocket::ConnectedState;
}

void FtpClient::changeDir(const QByteArray& path)
{
    impl_->exchange("CWD", path.isNull() ? QByteArray("") : path, {200, 250});
}

void FtpClient::makeDir(const QByteArray& name)
{
    impl_->exchange("MKD", name.isNull() ? QByteArray("") : name, {200, 250, 257});
}

QByteArray FtpClient::printWorkingDir()
{
    return impl_->workingDir();
}

void FtpClient::changeDirUp()
{
    impl_->exchange("CDUP", QByteArray(), {200, 250});
}

FtpReply FtpClient::command(const QByteArray& verb, const QByteArray& argument, std::initializer_list<int> accepted)
{
    return impl_->exchange(verb, argument, accepted);
}

void FtpClient::Impl::store(int localFd, std::optional<std::uint64_t> size, const QString& localText,
                            const QByteArray& remoteName, TransferProgress& progress, const GrowingFile* growing)
{
    Impl& d = *this;
    const QByteArray name = remoteName.isNull() ? QByteArray("") : remoteName;
    const QString what = d.what(name);
    // Everything that can be refused here is refused before the console hears of the file.
    d.checkArgument("STOR", name);
    d.requireConnected();
    d.checkCancel(what);
    struct stat st {};
    int err = 0;
    if (localFd < 0)
        err = EBADF;
    else if (::fstat(localFd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0)
        throw FtpError(d.messages, QStringLiteral("Str79"), {localText, QString::fromLocal8Bit(std::strerror(err))}, 0);
    const std::uint64_t total = size.value_or(std::uint64_t(st.st_size));

    std::unique_ptr<QTcpSocket> data;
    std::unique_ptr<QTcpServer> listener;
    d.openDataChannel(what, listener, data);

    d.send("STOR", name, what);
    const FtpReply opening = d.awaitReply(what);
    if (opening.code != 125 && opening.code != 150)
        d.refused(what, opening);

    // From here the console has a file under that name.
    d.storing = true;
    d.outOfStep = false;
    d.finalTaken = false;
    try {
        if (listener) {
            data = d.acceptActive(*listener, what);
            listener.reset();
        }
        progress.workBegin(total);
        const ScopeExit end([&] { progress.workEnd(); });
        AcknowledgedCount count(total, progress);
        d.sendFile(localFd, localText, total, *data, count, what, growing);
        const FtpReply done = d.awaitStoreEnd(count, what);
        data.reset();
        d.finalTaken = true;
        if (done.code == 225 || done.code == 226 || done.code == 250) {
            d.storing = false;
            count.complete();
            return;
        }
        // 426 and 450 are often followed by a 226 for the closed connection.
        d.drain(what);
        d.refused(what, done);
    } catch (const FtpError& first) {
        cutData(listener, data);
        d.removeCut(name, first);
    } catch (...) {
        // The file being sent failed on our side (a growing file's copy): it goes on the
        // console too, and its own error is what the caller hears.
        const std::exception_ptr failure = std::current_exception();
        cutData(listener, data);
        const QString addition = d.deleteCut(name);
        if (!addition.isEmpty()) {
            try {
                std::rethrow_exception(failure);
            } catch (const EngineError& e) {
                throw EngineError(e.text() + u' ' + addition, e.key(), e.args());
            }
        }
        std::rethrow_exception(failure);
    }
}

void FtpClient::store(int localFd, const QString& localText, const QByteArray& remoteName, TransferProgress& progress)
{
    impl_->store(localFd, std::nullopt, localText, remoteName, progress, nullptr);
}

void FtpClient::store(int localFd, std::uint64_t total, const QString& localText, const QByteArray& remoteName,
                      TransferProgress& progress, const GrowingFile& available)
{
    impl_->store(localFd, total, localText, remoteName, progress, &available);
}

QList<QByteArray> FtpClient::features()
{
    Impl& d = *impl_;
    if (d.feats)
        return *d.feats;
    const QString what = QStringLiteral("FEAT");
    d.send("FEAT", QByteArray(), what);
    const FtpReply reply = d.awaitReply(what);
    QList<QByteArray> lines;
    // 211-Features: / " SIZE" / " MLST type*;size*;" / 211 End; a refusal means none.
    if (reply.code == 211 && reply.lines.size() > 1)
        lines = reply.lines.mid(1, reply.lines.size() - 2);
    else if (reply.code == 211)
        lines = d.featureLinesAfter(what);
    QList<QByteArray> names;
    for (const QByteArray& line : std::as_const(lines)) {
        const QByteArray feature = line.trimmed();
        const qsizetype blank = feature.indexOf(' ');
        if (!feature.isEmpty())
            names.append((blank < 0 ? feature : feature.left(blank)).toUpper());
    }
    d.feats = names;
    return names;
}

std::optional<std::uint64_t> FtpClient::remoteSize(const QByteArray& name)
{
    Impl& d = *impl_;
    const QString what = d.shownCommand("SIZE", name);
    d.send("SIZE", name, what);
    const FtpReply reply = d.awaitReply(what);
    if (reply.code != 213)
        return std::nullopt;
    const QByteArray value = reply.lines.value(0).mid(4).trimmed();
    bool ok = !value.isEmpty() && value.size() <= 19;
    for (char c : value)
        ok = ok && c >= '0' && c <= '9';
    const qulonglong size = ok ? value.toULongLong(&ok) : 0;
    if (!ok)
        return std::nullopt;
    return std::uint64_t(size);
}

std::optional<QByteArray> FtpClient::listing(const QByteArray& verb)
{
    Impl& d = *impl_;
    const QString what = d.shownCommand(verb, QByteArray());
    d.checkArgument(verb, QByteArray());
    d.requireConnected();
    d.checkCancel(what);
    std::unique_ptr<QTcpSocket> data;
    std::unique_ptr<QTcpServer> listener;
    try {
        d.openDataChannel(what, listener, data);
    } catch (const FtpError& e) {
        if (e.code() == 0)
            throw;
        return std::nullopt; // no data connection: no listing
    }
    d.send(verb, QByteArray(), what);
    const FtpReply opening = d.awaitReply(what);
    if (opening.code != 125 && opening.code != 150)
        return std::nullopt;
    if (listener) {
        try {
            data = d.acceptActive(*listener, what);
        } catch (const FtpError& e) {
            if (e.code() == 0)
                throw;
            return std::nullopt;
        }
        listener.reset();
    }
    const QByteArray bytes = d.receiveAll(*data, what);
    // The console closed first, having sent it all: a reset instead of our own close spares
    // its port the TIME_WAIT that would make a console restarted within the minute refuse
    // that passive port (425).
    Impl::cutData(listener, data);
    const FtpReply done = d.awaitFinalReply(what);
    if (done.code != 226 && done.code != 250)
        return std::nullopt;
    return bytes;
}

void FtpClient::deleteFile(const QByteArray& name)
{
    impl_->exchange("DELE", name, {200, 250});
}

void FtpClient::setDialogueWatch(DialogueWatch watch)
{
    impl_->dialogue = std::move(watch);
}

QString FtpClient::shownText(const QByteArray& text) const
{
    return impl_->shownLine(text);
}

QString FtpClient::shownReplyText(const QByteArray& text, int code) const
{
    return impl_->shownReplyLine(text, code);
}

void FtpClient::disconnect()
{
    impl_->drop();
}

void FtpClient::cancel()
{
    impl_->cancels.fetch_add(1);
}

// --- RETR, kept together so it moves as one piece

namespace {

// After a refusal during a RETR, how long the data still on its way may take between reads.
constexpr int kAfterRefusalMs = 1000;

// The bytes of a file on their way in, and how often their count is told.
class ReceivedCount {
public:
    ReceivedCount(std::uint64_t total, TransferProgress& progress) : total_(total), progress_(progress)
    {
        since_.start();
    }
    void add(std::uint64_t n)
    {
        got_ += n;
        if (got_ - reported_ >= kWorkEventBytes || since_.elapsed() >= kWorkEventMs)
            report();
    }
    void report()
    {
        if (got_ > reported_) {
            reported_ = got_;
            since_.restart();
            progress_.work(std::min(got_, total_));
        }
    }
    std::uint64_t got() const { return got_; }

private:
    const std::uint64_t total_;
    TransferProgress& progress_;
    std::uint64_t got_ = 0;
    std::uint64_t reported_ = 0;
    QElapsedTimer since_;
};

} // namespace

void FtpClient::retrieve(const QByteArray& remoteName, std::uint64_t size, TransferProgress& progress,
                         const ReceivedBytes& received)
{
    Impl& d = *impl_;
    const QByteArray name = remoteName.isNull() ? QByteArray("") : remoteName;
    const QString what = d.shownCommand("RETR", name);
    d.checkArgument("RETR", name);
    d.requireConnected();
    d.checkCancel(what);
    std::unique_ptr<QTcpSocket> data;
    std::unique_ptr<QTcpServer> listener;
    d.openDataChannel(what, listener, data);
    d.send("RETR", name, what);
    const FtpReply opening = d.awaitReply(what);
    if (opening.code != 125 && opening.code != 150)
        d.refused(what, opening);

    // Whatever ends the transfer early leaves a final reply on its way, or none: the control
    // connection cannot be trusted to be in step after it.
    const auto cutAll = [&] {
        Impl::cutData(listener, data);
        d.drop();
    };
    try {
        if (listener) {
            data = d.acceptActive(*listener, what);
            listener.reset();
        }
        progress.workBegin(size);
        const ScopeExit end([&] { progress.workEnd(); });
        ReceivedCount count(size, progress);
        const int fd = int(data->socketDescriptor());
        if (fd < 0)
            d.lost(what);
        const int controlFd = int(d.control->socketDescriptor());
        std::vector<char> buffer(static_cast<std::size_t>(kChunkBytes));
        // A file that trickles in holds the run no longer than its size needs at the floor rate.
        const qint64 allowedMs = qint64(d.replyTimeoutMs) +
                                 qint64(std::min<std::uint64_t>(size, INT64_MAX / 1000) * 1000 / kFloorBytesPerSecond);
        QElapsedTimer whole;
        whole.start();
        QDeadlineTimer stall(d.replyTimeoutMs);
        std::optional<FtpReply> early; // a final reply that came before the data's end
        // After a refusal only what is on its way still comes.
        const auto stallMs = [&] { return early && early->code >= 400 ? kAfterRefusalMs : d.replyTimeoutMs; };
        for (;;) {
            d.checkCancel(what);
            if (stall.hasExpired() && early)
                d.refused(what, *early);
            if (stall.hasExpired())
                d.failDropping(QStringLiteral("Str83"), {what, seconds(d.replyTimeoutMs)});
            if (whole.elapsed() >= allowedMs)
                d.failDropping(QStringLiteral("Str115"), {what, seconds(int(std::min<qint64>(allowedMs, INT_MAX)))});
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n == 0)
                break;
            if (n > 0) {
                if (std::uint64_t(n) > size - count.got())
                    throw FtpError(ErrorKind::Ftp, d.messages, QStringLiteral("Str701"), {what, QString::number(size)},
                                   0);
                received(buffer.data(), std::size_t(n));
                count.add(std::uint64_t(n));
                stall.setRemainingTime(stallMs());
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                d.dataLost(what);
            if (!early && d.replyWaiting()) {
                early = d.readReply(QDeadlineTimer(kDrainMs), what);
                if (early && early->isPreliminary())
                    early.reset();
                else if (early && early->code >= 400)
                    stall.setRemainingTime(stallMs());
            }
            if (!early && d.controlGone() && !d.replyWaiting())
                d.lost(what);
            pollfd p[2] = {{fd, POLLIN, 0}, {controlFd, POLLIN, 0}};
            ::poll(p, early ? 1 : 2, sliceOf(stall));
        }
        // The console closed first, having sent it all: a reset spares its port the TIME_WAIT.
        Impl::cutData(listener, data);
        const FtpReply done = early ? *early : d.awaitFinalReply(what);
        // A console dashboard's server reads its files unbuffered, and the kernel refuses the
        // read past a last sector that is not whole: every byte went, then came "550 File read
        // failure". Exactly the listed bytes and a data connection its sender ended are the
        // file; fewer are not, whatever the reply.
        const bool wholeDespiteReply = done.code >= 400 && count.got() == size;
        if (done.code != 226 && done.code != 250 && !wholeDespiteReply)
            d.refused(what, done);
        count.report();
        if (count.got() != size)
            throw FtpError(ErrorKind::Ftp, d.messages, QStringLiteral("Str702"),
                           {what, QString::number(count.got()), QString::number(size)}, done.code);
    } catch (...) {
        cutAll();
        throw;
    }
}

} // namespace zivu
