#include "extract/ftp_client.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivu {

FtpError::FtpError(const QString& text, int code) : EngineError(text), code_(code) {}

namespace {

// Every wait is cut into slices this short so that deadlines and cancel() are seen soon.
constexpr int kSliceMs = 100;
// A reply bigger than this is no console's; stop reading instead of growing without end.
constexpr qsizetype kMaxReplyBytes = 64 * 1024;
constexpr int kMaxReplyLines = 1000;
constexpr qint64 kChunkBytes = 256 * 1024;
constexpr std::uint64_t kWorkEventBytes = 1 << 20;
// After a failed transfer a server may still send its 226; take it if it comes at once.
constexpr int kDrainMs = 250;
// A run of 1xx replies this long means the server will never give a final one.
constexpr int kMaxPreliminary = 8;
// Error texts show at most this much of a reply line.
constexpr qsizetype kShownLineBytes = 200;

// A new port for every transfer, as consoles expect, but without the SO_REUSEADDR that
// QTcpServer sets: with it the kernel's search for a free port gets slower with every data
// connection left in TIME_WAIT (2 ms a file after 8,000 files, a third of that without).
int openDataListener(quint32 localIpv4)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(localIpv4);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int sliceOf(const QDeadlineTimer& deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, kSliceMs));
}

QString seconds(int ms) { return QString::number(ms / 1000.0); }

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

struct FtpClient::Impl {
    explicit Impl(const MessageTable& m) : messages(m) {}

    const MessageTable& messages;
    std::atomic<bool> cancelled{false};

    std::unique_ptr<QTcpSocket> control;
    QByteArray inbox; // bytes received on the control connection, not yet taken as lines
    QHostAddress peer;
    int connectTimeoutMs = 250;
    int replyTimeoutMs = 30000;
    bool passive = false;
    QByteArray secret; // the password while PASS is in flight, kept out of every text
    std::vector<char> sendBuffer;
    // The PORT or PASV (as `passive` says) that prepareStore() sent, its reply not read yet.
    bool pending = false;
    QString pendingWhat;
    std::unique_ptr<QTcpServer> pendingListener;

    // --- errors

    void drop()
    {
        if (control) {
            control->abort();
            control.reset();
        }
        inbox.clear();
        pending = false;
        pendingListener.reset();
    }

    QString shownLine(const QByteArray& line) const
    {
        QByteArray shown = line;
        if (!secret.isEmpty())
            shown.replace(secret, "****");
        if (shown.size() > kShownLineBytes)
            shown = shown.left(kShownLineBytes) + "...";
        return QString::fromUtf8(shown);
    }

    static QString shownCommand(const QByteArray& verb, const QByteArray& argument)
    {
        if (argument.isNull())
            return QString::fromLatin1(verb);
        if (verb == "PASS")
            return QStringLiteral("PASS ****");
        return QString::fromLatin1(verb) + u' ' + QString::fromUtf8(argument);
    }

    [[noreturn]] void refused(const QString& what, const FtpReply& reply) const
    {
        throw FtpError(messages.format("Str72", {what, shownLine(reply.lines.value(0))}), reply.code);
    }

    [[noreturn]] void failDropping(const QString& text)
    {
        drop();
        throw FtpError(text, 0);
    }

    [[noreturn]] void lost(const QString& what) { failDropping(messages.format("Str74", {what})); }

    [[noreturn]] void noReply(const QString& what)
    {
        failDropping(messages.format("Str73", {what, seconds(replyTimeoutMs)}));
    }

    [[noreturn]] void unreadable(const QString& what, const QByteArray& line, bool dropping)
    {
        const QString text = messages.format("Str75", {what, shownLine(line)});
        if (dropping)
            failDropping(text);
        throw FtpError(text, 0);
    }

    void checkCancel(const QString& what)
    {
        if (cancelled.load())
            failDropping(messages.format("Str84", {what}));
    }

    void requireConnected() const
    {
        if (!control || control->state() != QAbstractSocket::ConnectedState)
            throw FtpError(messages.format("Str77", {}), 0);
    }

    void checkArgument(const QByteArray& verb, const QByteArray& argument) const
    {
        if (hasLineBreakOrNul(verb) || hasLineBreakOrNul(argument))
            throw FtpError(messages.format("Str78", {QString::fromLatin1(verb.left(16))}), 0);
    }

    // --- the control connection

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
            control->waitForReadyRead(sliceOf(deadline));
        }
    }

    [[noreturn]] void tooLong(const QString& what)
    {
        failDropping(messages.format(
            "Str76", {what, QString::number(kMaxReplyBytes / 1024), QString::number(kMaxReplyLines)}));
    }

    // A whole reply, multi-line ones joined; nullopt when the deadline passes first.
    std::optional<FtpReply> readReply(const QDeadlineTimer& deadline, const QString& what)
    {
        std::optional<QByteArray> first = readLine(deadline, what);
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
                if (total > kMaxReplyBytes || reply.lines.size() > kMaxReplyLines)
                    tooLong(what);
                if (line->startsWith(code) && (line->size() == 3 || line->at(3) == ' '))
                    break;
            }
        }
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
        settleDataCommand();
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

    // Qt abandons a connection attempt when waitForConnected() times out, so this wait
    // cannot be cut into slices: it is one wait of the (short) connect time limit, and
    // cancel() is seen before and after it.
    bool waitConnected(QTcpSocket& socket, int timeoutMs, const QString& what)
    {
        checkCancel(what);
        const bool connected = socket.waitForConnected(timeoutMs);
        checkCancel(what);
        return connected;
    }

    // --- the data connection

    // what names the transfer in an error of the local side.
    void sendDataCommand(const QString& what)
    {
        if (pending)
            return;
        if (passive) {
            pendingWhat = QStringLiteral("PASV");
            send("PASV", QByteArray(), pendingWhat);
        } else {
            QByteArray argument;
            auto listener = listenActive(argument, what);
            pendingWhat = shownCommand("PORT", argument);
            send("PORT", argument, pendingWhat);
            pendingListener = std::move(listener);
        }
        pending = true;
    }

    // Takes the reply to the PORT or PASV in flight; a passive data connection is opened.
    void finishDataCommand(const QString& what, std::unique_ptr<QTcpServer>& listener,
                           std::unique_ptr<QTcpSocket>& data)
    {
        pending = false;
        listener = std::move(pendingListener);
        if (passive)
            data = openPassive(what);
        else
            acceptedReply(pendingWhat, {200});
    }

    // A data command sent ahead for a file that was not stored after all: its reply is taken
    // so the next command gets its own, and no refusal of a transfer not made ends the run.
    void settleDataCommand()
    {
        if (!pending)
            return;
        pending = false;
        pendingListener.reset();
        awaitReply(pendingWhat);
    }

    std::unique_ptr<QTcpSocket> openPassive(const QString& what)
    {
        const FtpReply reply = acceptedReply(pendingWhat, {227});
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

        auto data = std::make_unique<QTcpSocket>();
        data->connectToHost(peer, quint16(port));
        // The same host answered the control connection within this time.
        if (!waitConnected(*data, connectTimeoutMs, what))
            throw FtpError(messages.format("Str81", {what, data->errorString()}), 0);
        return data;
    }

    std::unique_ptr<QTcpServer> listenActive(QByteArray& argument, const QString& what)
    {
        auto listener = std::make_unique<QTcpServer>();
        bool v4 = false;
        const quint32 local = control->localAddress().toIPv4Address(&v4);
        if (!v4)
            throw FtpError(messages.format("Str81", {what, control->localAddress().toString()}), 0);
        const int fd = openDataListener(local);
        if (fd < 0)
            throw FtpError(messages.format("Str81", {what, QString::fromLocal8Bit(std::strerror(errno))}), 0);
        if (!listener->setSocketDescriptor(fd)) {
            ::close(fd);
            throw FtpError(messages.format("Str81", {what, listener->errorString()}), 0);
        }
        const quint16 port = listener->serverPort();
        argument = QByteArray::number((local >> 24) & 0xff) + ',' + QByteArray::number((local >> 16) & 0xff) +
                   ',' + QByteArray::number((local >> 8) & 0xff) + ',' + QByteArray::number(local & 0xff) +
                   ',' + QByteArray::number(port >> 8) + ',' + QByteArray::number(port & 0xff);
        return listener;
    }

    std::unique_ptr<QTcpSocket> acceptActive(QTcpServer& listener, const QString& what)
    {
        const QDeadlineTimer deadline(replyTimeoutMs);
        for (;;) {
            while (listener.hasPendingConnections()) {
                std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
                socket->setParent(nullptr);
                // Anyone on the network may race the console to the open port.
                if (sameHost(socket->peerAddress(), peer))
                    return socket;
                socket->abort();
            }
            checkCancel(what);
            // A console that cannot connect says so (425) instead of connecting.
            if (control->bytesAvailable() > 0 || inbox.contains('\n')) {
                const FtpReply reply = awaitReply(what);
                if (!reply.isPreliminary())
                    refused(what, reply);
            }
            if (control->state() != QAbstractSocket::ConnectedState)
                lost(what);
            if (deadline.hasExpired())
                failDropping(messages.format("Str82", {what, seconds(replyTimeoutMs)}));
            listener.waitForNewConnection(sliceOf(deadline));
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
        if (reply && !reply->isPreliminary() && reply->code >= 400) {
            drain(what);
            refused(what, *reply);
        }
        lost(what);
    }

    // Plain reads and sends, not sendfile: with sendfile the receiver copies each file out of
    // our page cache, long gone from the CPU caches since the copy runs far ahead, and against
    // a server on the same host that measured slower. No stop-and-wait per chunk either: the
    // socket takes what fits and the rest follows as soon as it drains.
    // False when the socket gives no descriptor to use.
    bool sendDirect(QFile& file, const QString& localFile, QTcpSocket& data, TransferProgress& progress,
                    const QString& what, std::uint64_t total)
    {
        const qintptr fd = data.socketDescriptor();
        if (fd < 0 || file.handle() < 0 || data.bytesToWrite() != 0)
            return false;
        sendBuffer.resize(std::size_t(kChunkBytes));
        std::size_t have = 0;
        std::size_t at = 0;
        std::uint64_t sent = 0;
        std::uint64_t reported = 0;
        QDeadlineTimer stall(replyTimeoutMs);
        while (sent < total) {
            checkCancel(what);
            if (stall.hasExpired())
                failDropping(messages.format("Str83", {what, seconds(replyTimeoutMs)}));
            if (at == have) {
                const std::size_t want = std::size_t(std::min<std::uint64_t>(sendBuffer.size(), total - sent));
                const ssize_t r = ::pread(file.handle(), sendBuffer.data(), want, off_t(sent));
                if (r == 0)
                    failDropping(messages.format("Str80", {localFile, QStringLiteral("the file got shorter")}));
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    failDropping(messages.format("Str80", {localFile, QString::fromLocal8Bit(std::strerror(errno))}));
                }
                have = std::size_t(r);
                at = 0;
            }
            // MSG_NOSIGNAL: a console that drops the connection gives an error, not a SIGPIPE.
            const ssize_t n = ::send(int(fd), sendBuffer.data() + at, have - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += std::size_t(n);
                sent += std::uint64_t(n);
                stall.setRemainingTime(replyTimeoutMs);
                if (sent - reported >= kWorkEventBytes || sent == total) {
                    reported = sent;
                    progress.work(sent);
                }
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                pollfd p{int(fd), POLLOUT, 0};
                ::poll(&p, 1, sliceOf(stall));
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                dataLost(what);
            failDropping(messages.format("Str80", {localFile, QString::fromLocal8Bit(std::strerror(errno))}));
        }
        return true;
    }

    void sendFile(QFile& file, const QString& localFile, QTcpSocket& data, TransferProgress& progress,
                  const QString& what)
    {
        const std::uint64_t total = std::uint64_t(file.size());
        progress.workBegin(total);
        const ScopeExit end([&] { progress.workEnd(); });
        std::uint64_t sent = sendDirect(file, localFile, data, progress, what, total) ? total : 0;
        while (sent < total) {
            checkCancel(what);
            const QByteArray chunk = file.read(std::min<qint64>(kChunkBytes, qint64(total - sent)));
            if (chunk.isEmpty())
                failDropping(messages.format("Str80", {localFile, file.errorString()}));
            data.write(chunk);
            QDeadlineTimer stall(replyTimeoutMs);
            qint64 pending = data.bytesToWrite();
            while (pending > 0) {
                checkCancel(what);
                if (data.state() != QAbstractSocket::ConnectedState)
                    dataLost(what);
                if (stall.hasExpired())
                    failDropping(messages.format("Str83", {what, seconds(replyTimeoutMs)}));
                data.waitForBytesWritten(sliceOf(stall));
                const qint64 now = data.bytesToWrite();
                if (now < pending)
                    stall.setRemainingTime(replyTimeoutMs);
                pending = now;
            }
            sent += std::uint64_t(chunk.size());
            progress.work(sent);
        }
        // The close of the data connection is what tells the console the file is complete.
        data.disconnectFromHost();
        const QDeadlineTimer deadline(replyTimeoutMs);
        while (data.state() != QAbstractSocket::UnconnectedState) {
            checkCancel(what);
            if (deadline.hasExpired())
                failDropping(messages.format("Str83", {what, seconds(replyTimeoutMs)}));
            data.waitForDisconnected(sliceOf(deadline));
        }
    }
};

FtpClient::FtpClient(const MessageTable& messages) : impl_(std::make_unique<Impl>(messages)) {}

FtpClient::~FtpClient() = default;

FtpReply FtpClient::connectAndLogin(const FtpLogin& login)
{
    Impl& d = *impl_;
    d.drop();
    d.replyTimeoutMs = std::max(1, login.replyTimeoutMs);
    d.passive = login.passive;
    const QString where = login.host + u':' + QString::number(login.port);
    d.checkCancel(where);

    d.control = std::make_unique<QTcpSocket>();
    d.control->setReadBufferSize(4 * kMaxReplyBytes);
    // PORT and PASV speak IPv4 only.
    d.control->connectToHost(login.host, login.port, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
    d.connectTimeoutMs = std::max(1, login.connectTimeoutMs);
    if (!d.waitConnected(*d.control, d.connectTimeoutMs, where)) {
        if (d.control->error() == QAbstractSocket::SocketTimeoutError)
            d.failDropping(d.messages.format("Str71", {where, QString::number(d.connectTimeoutMs)}));
        d.failDropping(d.messages.format("Str70", {where, d.control->errorString()}));
    }
    d.peer = d.control->peerAddress();

    try {
        const FtpReply greeting = d.awaitFinalReply(where);
        if (greeting.code != 220)
            d.refused(where, greeting);
        const FtpReply user = d.exchange("USER", login.user, {230, 331});
        if (user.code == 331) {
            d.secret = login.password;
            const ScopeExit forget([&] { d.secret.clear(); });
            d.exchange("PASS", login.password, {230});
        }
        d.exchange("TYPE", "I", {200});
        d.exchange("SYST", QByteArray(), {200, 215, 500});
        return greeting;
    } catch (const FtpError&) {
        // Not logged in means not connected.
        d.drop();
        throw;
    }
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
    const FtpReply reply = impl_->exchange("PWD", QByteArray(), {257});
    const QByteArray& line = reply.lines.value(0);
    const qsizetype open = line.indexOf('"');
    const qsizetype close = open < 0 ? -1 : line.indexOf('"', open + 1);
    if (close < 0)
        impl_->unreadable(QStringLiteral("PWD"), line, false);
    return line.mid(open + 1, close - open - 1);
}

void FtpClient::changeDirUp()
{
    impl_->exchange("CDUP", QByteArray(), {200, 250});
}

FtpReply FtpClient::command(const QByteArray& verb, const QByteArray& argument,
                            std::initializer_list<int> accepted)
{
    return impl_->exchange(verb, argument, accepted);
}

void FtpClient::store(const QString& localFile, const QByteArray& remoteName, TransferProgress& progress)
{
    Impl& d = *impl_;
    const QByteArray name = remoteName.isNull() ? QByteArray("") : remoteName;
    const QString what = Impl::shownCommand("STOR", name);
    // Everything that can be refused here is refused before the console hears of the file.
    d.checkArgument("STOR", name);
    d.requireConnected();
    d.checkCancel(what);
    QFile file(localFile);
    if (!file.open(QIODevice::ReadOnly))
        throw FtpError(d.messages.format("Str79", {localFile, file.errorString()}), 0);

    d.sendDataCommand(what); // unless prepareStore() sent it
    std::unique_ptr<QTcpSocket> data;
    std::unique_ptr<QTcpServer> listener;
    d.finishDataCommand(what, listener, data);

    d.send("STOR", name, what);
    const FtpReply opening = d.awaitReply(what);
    if (opening.code != 125 && opening.code != 150)
        d.refused(what, opening);
    if (listener) {
        data = d.acceptActive(*listener, what);
        listener.reset();
    }
    d.sendFile(file, localFile, *data, progress, what);
    data.reset();

    const FtpReply done = d.awaitFinalReply(what);
    if (done.code == 225 || done.code == 226 || done.code == 250)
        return;
    // 426 and 450 are often followed by a 226 for the closed connection.
    d.drain(what);
    d.refused(what, done);
}

void FtpClient::prepareStore()
{
    Impl& d = *impl_;
    d.requireConnected();
    d.sendDataCommand(QStringLiteral("STOR"));
}

void FtpClient::disconnect()
{
    impl_->drop();
}

void FtpClient::cancel()
{
    impl_->cancelled.store(true);
}

} // namespace zivu
