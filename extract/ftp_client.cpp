// SPDX-License-Identifier: MIT
#include "extract/ftp_client.h"

#include "extract/ftp_socket.h"
#include "image/names.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

namespace {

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
// A folder listing bigger than this is no console's.
constexpr qsizetype kMaxListingBytes = 16 * 1024 * 1024;

// What a console answers a STOR with at its end (not what it answers a DELE with).
bool isStorFinal(int code)
{
    return code == 225 || code == 226 || code == 425 || code == 426 || code == 451 || code == 452 || code == 552;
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

ErrorKind kindOf(FtpFailure failure)
{
    return failure == FtpFailure::Cancelled ? ErrorKind::Cancelled : ErrorKind::Ftp;
}

} // namespace

FtpError::FtpError(FtpFailure failure, const MessageTable& messages, const QString& key, QStringList args, int code)
    : EngineError(kindOf(failure), messages, key, std::move(args)), failure_(failure), code_(code)
{}
FtpError::FtpError(FtpFailure failure, const QString& text, QString key, QStringList args, int code)
    : EngineError(kindOf(failure), text, std::move(key), std::move(args)), failure_(failure), code_(code)
{}

static_assert(std::atomic<int>::is_always_lock_free, "cancel() runs in signal handlers");

struct FtpClient::Impl {
    explicit Impl(const MessageTable& m) : messages(m) {}

    // Where the control connection stands.
    enum class Link {
        Closed,   // none
        InStep,   // each reply read answers the command it is taken for
        Storing,  // between a STOR's 1xx and its end: a failure that leaves the dialogue out
                  // of step only marks it, so that the store can still send its DELE
        CutStore, // such a failure came: the connection closes after that DELE
    };
    // A reply the console still owes, oldest first: the greeting, each command's final one.
    struct OwedReply {
        QByteArray verb; // empty for the greeting
    };

    const MessageTable& messages;
    // Lock-free, so that cancel() may run in a signal handler. A wait fails once more
    // cancels came than the cleanup in progress has taken on.
    std::atomic<int> cancels{0};
    int cancelsTaken = 0;

    std::unique_ptr<QTcpSocket> control;
    Link link = Link::Closed;
    ReplyReader reader;
    std::deque<OwedReply> owed;
    QHostAddress peer;
    int connectTimeoutMs = 250;
    int replyTimeoutMs = 30000;
    bool passive = false;
    QByteArray secret;                      // the login's password: a reply that repeats it is withheld
    std::optional<ServerFeatures> features; // FEAT's answer, once asked
    // The login of this connection, for a new one after a passive port that failed.
    std::optional<FtpLogin> loginUsed;
    std::vector<char> sendBuffer;
    DataPorts dataPorts;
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
        link = Link::Closed;
        reader.clear();
        owed.clear();
    }

    bool owes(const QByteArray& verb) const { return !owed.empty() && owed.front().verb == verb; }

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
        throw FtpError(FtpFailure::Refused, messages, QStringLiteral("Str72"), {what, shownReply(reply)}, reply.code);
    }

    [[noreturn]] void failDropping(const FtpError& error)
    {
        if (link == Link::Storing)
            link = Link::CutStore; // the store closes after its DELE
        else if (link != Link::CutStore)
            drop();
        throw error;
    }
    [[noreturn]] void failDropping(FtpFailure failure, const QString& key, QStringList args)
    {
        failDropping(FtpError(failure, messages, key, std::move(args)));
    }

    [[noreturn]] void lost(const QString& what) { failDropping(FtpFailure::Lost, QStringLiteral("Str74"), {what}); }

    [[noreturn]] void noReply(const QString& what)
    {
        failDropping(FtpFailure::NoReply, QStringLiteral("Str73"), {what, shownSeconds(replyTimeoutMs)});
    }

    [[noreturn]] void unreadable(const QString& what, const QByteArray& line, bool dropping)
    {
        const FtpError error(FtpFailure::Unreadable, messages, QStringLiteral("Str75"),
                             {what, shownReplyLine(line, replyCode(line))});
        if (dropping)
            failDropping(error);
        throw error;
    }

    void checkCancel(const QString& what)
    {
        if (cancels.load() > cancelsTaken)
            failDropping(FtpFailure::Cancelled, QStringLiteral("Str84"), {what});
    }

    void requireConnected() const
    {
        if (!control || control->state() != QAbstractSocket::ConnectedState)
            throw FtpError(FtpFailure::Local, messages, QStringLiteral("Str77"), {});
    }

    void checkArgument(const QByteArray& verb, const QByteArray& argument) const
    {
        if (hasLineBreakOrNul(verb) || hasLineBreakOrNul(argument))
            throw FtpError(FtpFailure::Local, messages, QStringLiteral("Str78"), {QString::fromLatin1(verb.left(16))});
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

    void quickAckControl() const
    {
        if (control)
            quickAck(int(control->socketDescriptor()));
    }

    bool replyWaiting() const { return control && (control->bytesAvailable() > 0 || reader.hasLine()); }

    // More bytes for the reader, or a slice of waiting for them; false once the deadline passed.
    bool moreBytes(const QDeadlineTimer& deadline, const QString& what)
    {
        if (control->bytesAvailable() > 0) {
            reader.feed(control->read(reader.room()));
            return true;
        }
        checkCancel(what);
        if (control->state() != QAbstractSocket::ConnectedState)
            lost(what);
        if (deadline.hasExpired())
            return false;
        quickAckControl();
        control->waitForReadyRead(sliceOf(deadline));
        return true;
    }

    [[noreturn]] void faulty(const QString& what, const ReplyReader::Step& step)
    {
        switch (step.fault) {
        case ReplyReader::Fault::Unreadable:
            unreadable(what, step.line, true);
        case ReplyReader::Fault::TooManyLines:
            tooManyLines(what);
        case ReplyReader::Fault::TooLong:
        case ReplyReader::Fault::None:
            break;
        }
        tooLong(what);
    }

    // One line without its line end; nullopt when the deadline passes first.
    std::optional<QByteArray> readLine(const QDeadlineTimer& deadline, const QString& what)
    {
        for (;;) {
            ReplyReader::Step step;
            if (std::optional<QByteArray> line = reader.nextLine(step.fault))
                return line;
            if (step.fault != ReplyReader::Fault::None)
                faulty(what, step);
            if (!moreBytes(deadline, what))
                return std::nullopt;
        }
    }

    [[noreturn]] void tooLong(const QString& what)
    {
        failDropping(FtpFailure::Unreadable, QStringLiteral("Str76"), {what, QString::number(kMaxReplyBytes / 1024)});
    }
    [[noreturn]] void tooManyLines(const QString& what)
    {
        failDropping(FtpFailure::Unreadable, QStringLiteral("Str116"), {what, QString::number(kMaxReplyLines)});
    }

    // A whole reply, multi-line ones joined; nullopt when the deadline passes first.
    std::optional<FtpReply> readReply(const QDeadlineTimer& deadline, const QString& what,
                                      std::optional<QByteArray> first = std::nullopt)
    {
        ReplyReader::Step step = first ? reader.replyFrom(std::move(*first)) : reader.nextReply();
        while (!step.ready()) {
            if (!moreBytes(deadline, what)) {
                reader.dropPartial();
                return std::nullopt;
            }
            step = reader.nextReply();
        }
        if (!step.reply)
            faulty(what, step);
        if (!step.reply->isPreliminary() && !owed.empty())
            owed.pop_front();
        tellReply(*step.reply);
        return std::move(step.reply);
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

    // After a single-line 211 to FEAT a NOOP marks the end of what follows: the lines before
    // its reply that begin with a blank are the features, a 211 line closes them.
    QList<QByteArray> featureLinesAfter(const QString& what)
    {
        const QString noop = QStringLiteral("NOOP");
        send("NOOP", QByteArray(), noop);
        const QDeadlineTimer deadline(replyTimeoutMs);
        FeatureTail tail;
        for (;;) {
            std::optional<QByteArray> line = readLine(deadline, what);
            if (!line)
                noReply(what);
            switch (tail.take(*line)) {
            case FeatureTail::Line::Feature:
            case FeatureTail::Line::Closing:
                continue;
            case FeatureTail::Line::TooMany:
                tooManyLines(what);
            case FeatureTail::Line::Other:
                break;
            }
            if (!readReply(deadline, noop, std::move(*line)))
                noReply(noop);
            return tail.features();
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
        owed.push_back({verb});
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
            const bool portFailed = (e.failure() == FtpFailure::Refused && e.code() == 425) ||
                                    e.key() == QLatin1String("Str81");
            if (!portFailed || !loginUsed || !control || control->state() != QAbstractSocket::ConnectedState)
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
        const std::optional<ServerFeatures> known = features;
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
            if (e.failure() == FtpFailure::Cancelled) {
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
            if (e.failure() == FtpFailure::Cancelled)
                throw;
            throw first;
        }
        loginUsed = again;
        replyTimeoutMs = std::max(1, again.replyTimeoutMs);
        features = known;
        exchange("CWD", folder, {200, 250});
    }

    QByteArray workingDir()
    {
        const FtpReply reply = exchange("PWD", QByteArray(), {257});
        const std::optional<QByteArray> folder = quotedFolder(reply.lines.value(0));
        if (!folder)
            unreadable(QStringLiteral("PWD"), reply.lines.value(0), false);
        return *folder;
    }

    FtpReply logIn(const FtpLogin& login);

    std::unique_ptr<QTcpSocket> openPassive(const QString& what)
    {
        const QString pasv = QStringLiteral("PASV");
        send("PASV", QByteArray(), pasv);
        const FtpReply reply = acceptedReply(pasv, {227});
        // The address in the reply is the console's idea of itself (often a private one behind
        // NAT, or a stranger's); the data goes to the host we are already talking to.
        const std::optional<quint16> port = passivePort(reply.lines.value(0));
        if (!port)
            unreadable(QStringLiteral("PASV"), reply.lines.value(0), false);

        // The same host answered the control connection within this time.
        auto data = connectTo(peer, *port, connectTimeoutMs, what);
        if (!data)
            throw FtpError(FtpFailure::Lost, messages, QStringLiteral("Str81"),
                           {what, QString::fromLocal8Bit(std::strerror(errno))});
        return data;
    }

    std::unique_ptr<QTcpServer> listenActive(QByteArray& argument, const QString& what)
    {
        auto listener = std::make_unique<QTcpServer>();
        bool v4 = false;
        const quint32 local = control->localAddress().toIPv4Address(&v4);
        if (!v4)
            throw FtpError(FtpFailure::Local, messages, QStringLiteral("Str81"),
                           {what, control->localAddress().toString()});
        const int fd = dataPorts.listen(local);
        if (fd < 0)
            throw FtpError(FtpFailure::Local, messages, QStringLiteral("Str81"),
                           {what, QString::fromLocal8Bit(std::strerror(errno))});
        if (!listener->setSocketDescriptor(fd)) {
            ::close(fd);
            throw FtpError(FtpFailure::Local, messages, QStringLiteral("Str81"), {what, listener->errorString()});
        }
        argument = portArgument(local, listener->serverPort());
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
                if (!reply.isPreliminary())
                    refused(what, reply);
            }
            if (gone)
                lost(what);
            if (deadline.hasExpired())
                failDropping(FtpFailure::NoReply, QStringLiteral("Str82"), {what, shownSeconds(replyTimeoutMs)});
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
        if (reply.code >= 400) {
            drain(what);
            refused(what, reply);
        }
        throw FtpError(FtpFailure::Refused, messages, QStringLiteral("Str114"), {what, shownReply(reply)}, reply.code);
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

    // The session as the data pump sees it during one transfer.
    class Session final : public TransferSession {
    public:
        Session(Impl& d, QString what) : d_(d), what_(std::move(what)) {}
        const QString& what() const override { return what_; }
        int controlFd() const override { return int(d_.control->socketDescriptor()); }
        int replyTimeoutMs() const override { return d_.replyTimeoutMs; }
        void checkCancel() override { d_.checkCancel(what_); }
        void watchControl() override { d_.watchControl(what_); }
        bool controlGone() override { return d_.controlGone(); }
        bool replyWaiting() const override { return d_.replyWaiting(); }
        [[noreturn]] void fail(FtpFailure failure, const QString& key, QStringList args) override
        {
            d_.failDropping(failure, key, std::move(args));
        }
        [[noreturn]] void dataLost() override { d_.dataLost(what_); }
        std::optional<FtpReply> earlyReply() override
        {
            std::optional<FtpReply> reply = d_.readReply(QDeadlineTimer(kDrainMs), what_);
            if (reply && reply->isPreliminary())
                reply.reset();
            return reply;
        }
        // The data connection is still open behind the reply: the dialogue is out of step.
        [[noreturn]] void refused(const FtpReply& reply) override
        {
            d_.drop();
            d_.refused(what_, reply);
        }

    private:
        Impl& d_;
        const QString what_;
    };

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
                failDropping(FtpFailure::NoReply, QStringLiteral("Str83"), {what, shownSeconds(replyTimeoutMs)});
            if (stall.hasExpired())
                noReply(what);
            quickAckControl();
            pollfd p{controlFd, POLLIN, 0};
            ::poll(&p, 1, int(std::min<qint64>(sliceOf(stall), AcknowledgedCount::kEventMs)));
            if (count.update(true))
                stall.setRemainingTime(replyTimeoutMs);
        }
        return awaitFinalReply(what);
    }

    // The bytes of a listing until the console closes the data connection.
    DataPump::Received receiveAll(QTcpSocket& data, const QString& what, QByteArray& got)
    {
        Session session(*this, what);
        return DataPump(messages, session)
            .receive(
                int(data.socketDescriptor()),
                [&](const char* bytes, qsizetype size) {
                    got.append(bytes, size);
                    if (got.size() > kMaxListingBytes)
                        failDropping(FtpFailure::Unreadable, QStringLiteral("Str76"),
                                     {what, QString::number(kMaxListingBytes / 1024)});
                },
                DataPump::Expect{});
    }

    // After a STOR the console began failed: the file it made goes, so that no partial one
    // stays under its name. Throws first, with what stood in the way of the DELE added.
    [[noreturn]] void removeCut(const QByteArray& name, const FtpError& first)
    {
        const QString addition = deleteCut(name);
        if (addition.isEmpty())
            throw first;
        throw FtpError(first.failure(), first.text() + u' ' + addition, first.key(), first.args(), first.code());
    }

    // The DELE of a cut STOR's file: what stood in its way, or empty.
    QString deleteCut(const QByteArray& name)
    {
        const bool wasOutOfStep = link == Link::CutStore;
        if (link != Link::Closed)
            link = Link::InStep;
        // The cancel that cut the transfer leaves this cleanup its own bounded waits.
        cancelsTaken = cancels.load();
        const ScopeExit restore([&] { cancelsTaken = 0; });
        const QString shownName = shownLine(name);
        const QString dele = shownCommand("DELE", name);
        QString addition;
        bool behind = false;
        if (controlGone()) {
            addition = messages.format("Str113", {shownName});
        } else {
            try {
                // The STOR's own final reply usually follows the cut at once; one that does not
                // come soon is not waited for, the DELE goes behind it.
                if (owes("STOR")) {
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
                if (reply.code != 200 && reply.code != 250)
                    addition = messages.format("Str112", {shownName, shownReply(reply)});
            } catch (const FtpError& e) {
                addition = messages.format("Str112", {shownName, e.text()});
            }
        }
        // Behind a reply that never came, the dialogue cannot be trusted to be in step.
        if (wasOutOfStep || behind)
            drop();
        return addition;
    }

    QString what(const QByteArray& name) const { return shownCommand("STOR", name); }

    // A reset, not a close: the console learns at once that the file is cut.
    static void cutData(std::unique_ptr<QTcpServer>& listener, std::unique_ptr<QTcpSocket>& data)
    {
        listener.reset();
        if (!data)
            return;
        const int fd = int(data->socketDescriptor());
        if (fd >= 0)
            resetOnClose(fd);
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
                                                                   : d.messages.MessageText(QStringLiteral("Str561"));
            d.failDropping(FtpFailure::Lost, QStringLiteral("Str70"), {where, why});
        }
    }
    d.control = d.connectTo(address, login.port, d.connectTimeoutMs, where);
    if (!d.control) {
        if (errno == ETIMEDOUT)
            d.failDropping(FtpFailure::NoReply, QStringLiteral("Str71"), {where, QString::number(d.connectTimeoutMs)});
        d.failDropping(FtpFailure::Lost, QStringLiteral("Str70"),
                       {where, QString::fromLocal8Bit(std::strerror(errno))});
    }
    d.link = Link::InStep;
    d.owed.push_back({}); // the greeting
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
    impl_->features.reset();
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
        throw FtpError(FtpFailure::Local, d.messages, QStringLiteral("Str79"),
                       {localText, QString::fromLocal8Bit(std::strerror(err))});
    const std::uint64_t total = size.value_or(std::uint64_t(st.st_size));

    std::unique_ptr<QTcpSocket> data;
    std::unique_ptr<QTcpServer> listener;
    d.openDataChannel(what, listener, data);

    d.send("STOR", name, what);
    const FtpReply opening = d.awaitReply(what);
    if (opening.code != 125 && opening.code != 150)
        d.refused(what, opening);

    // From here the console has a file under that name.
    d.link = Link::Storing;
    try {
        if (listener) {
            data = d.acceptActive(*listener, what);
            listener.reset();
        }
        progress.workBegin(total);
        const ScopeExit end([&] { progress.workEnd(); });
        AcknowledgedCount count(total, progress);
        Session session(d, what);
        DataPump(d.messages, session)
            .send(localFd, localText, total, int(data->socketDescriptor()), count, d.sendBuffer, growing);
        const FtpReply done = d.awaitStoreEnd(count, what);
        data.reset();
        if (done.code == 225 || done.code == 226 || done.code == 250) {
            d.link = Link::InStep;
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
                throw EngineError(e.kind(), e.text() + u' ' + addition, e.key(), e.args());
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

ServerFeatures& FtpClient::serverFeatures()
{
    Impl& d = *impl_;
    if (d.features)
        return *d.features;
    const QString what = QStringLiteral("FEAT");
    d.send("FEAT", QByteArray(), what);
    const FtpReply reply = d.awaitReply(what);
    QList<QByteArray> lines;
    // 211-Features: / " SIZE" / " MLST type*;size*;" / 211 End; a refusal means none.
    if (reply.code == 211 && reply.lines.size() > 1)
        lines = reply.lines.mid(1, reply.lines.size() - 2);
    else if (reply.code == 211)
        lines = d.featureLinesAfter(what);
    d.features.emplace(featureNames(lines));
    return *d.features;
}

QList<QByteArray> FtpClient::features()
{
    return serverFeatures().named();
}

std::optional<std::uint64_t> FtpClient::remoteSize(const QByteArray& name)
{
    Impl& d = *impl_;
    const QString what = d.shownCommand("SIZE", name);
    d.send("SIZE", name, what);
    const FtpReply reply = d.awaitReply(what);
    if (reply.code != 213)
        return std::nullopt;
    return sizeValue(reply.lines.value(0));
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
        if (e.failure() != FtpFailure::Refused)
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
            if (e.failure() != FtpFailure::Refused)
                throw;
            return std::nullopt;
        }
        listener.reset();
    }
    QByteArray bytes;
    const DataPump::Received got = d.receiveAll(*data, what, bytes);
    // The console closed first, having sent it all: a reset instead of our own close spares
    // its port the TIME_WAIT that would make a console restarted within the minute refuse
    // that passive port (425).
    Impl::cutData(listener, data);
    const FtpReply done = got.final ? *got.final : d.awaitFinalReply(what);
    if (!DataPump::accepted(done, got, DataPump::Expect{}))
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
    try {
        if (listener) {
            data = d.acceptActive(*listener, what);
            listener.reset();
        }
        progress.workBegin(size);
        const ScopeExit end([&] { progress.workEnd(); });
        Impl::Session session(d, what);
        const DataPump::Expect expect{size, &progress};
        const DataPump::Received got = DataPump(d.messages, session)
                                           .receive(
                                               int(data->socketDescriptor()),
                                               [&](const char* bytes, qsizetype n) { received(bytes, std::size_t(n)); },
                                               expect);
        // The console closed first, having sent it all: a reset spares its port the TIME_WAIT.
        Impl::cutData(listener, data);
        const FtpReply done = got.final ? *got.final : d.awaitFinalReply(what);
        if (!DataPump::accepted(done, got, expect))
            d.refused(what, done);
        if (got.bytes != size)
            throw FtpError(FtpFailure::Lost, d.messages, QStringLiteral("Str702"),
                           {what, QString::number(got.bytes), QString::number(size)});
    } catch (...) {
        // Whatever ends the transfer early leaves a final reply on its way, or none: the
        // control connection cannot be trusted to be in step after it.
        Impl::cutData(listener, data);
        d.drop();
        throw;
    }
}

} // namespace zivu
