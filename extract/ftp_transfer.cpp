// SPDX-License-Identifier: MIT
#include "extract/ftp_transfer.h"

#include "extract/ftp_socket.h"
#include "text/message_table.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <optional>

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivu {

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::uint64_t kWorkEventBytes = 1 << 20;
// How long a send of a growing file waits at a time for more of it.
constexpr int kGrowingWaitMs = 1;
// After a refusal during a receive, how long the data still on its way may take between reads.
constexpr int kAfterRefusalMs = 1000;

// The bytes on their way in, and how often their count is told.
class ReceivedCount {
public:
    explicit ReceivedCount(TransferProgress* progress) : progress_(progress) { since_.start(); }
    void add(std::uint64_t n)
    {
        got_ += n;
        if (got_ - reported_ >= kWorkEventBytes || since_.elapsed() >= AcknowledgedCount::kEventMs)
            report();
    }
    void report()
    {
        if (progress_ && got_ > reported_) {
            reported_ = got_;
            since_.restart();
            progress_->work(got_);
        }
    }
    std::uint64_t got() const { return got_; }

private:
    TransferProgress* progress_;
    std::uint64_t got_ = 0;
    std::uint64_t reported_ = 0;
    QElapsedTimer since_;
};

} // namespace

QString shownSeconds(int ms)
{
    return QString::number(ms / 1000.0);
}

AcknowledgedCount::AcknowledgedCount(std::uint64_t total, TransferProgress& progress)
    : total_(total), progress_(progress)
{
    since_.start();
}

bool AcknowledgedCount::update(bool force)
{
    if (!force && sent_ - reported_ < kWorkEventBytes && since_.elapsed() < AcknowledgedCount::kEventMs)
        return false;
    const std::optional<std::uint64_t> held = fd_ >= 0 ? heldBySocket(fd_) : std::nullopt;
    const std::uint64_t acked = sent_ - std::min(sent_, held.value_or(0));
    const bool moved = acked > acked_;
    acked_ = std::max(acked_, acked);
    const std::uint64_t shown = total_ == 0 ? 0 : std::min(acked_, total_ - 1);
    if (shown > reported_ &&
        (force || shown - reported_ >= kWorkEventBytes || since_.elapsed() >= AcknowledgedCount::kEventMs)) {
        reported_ = shown;
        since_.restart();
        progress_.work(shown);
    }
    return moved;
}

void AcknowledgedCount::complete()
{
    if (total_ > reported_) {
        reported_ = total_;
        progress_.work(total_);
    }
}

DataPump::DataPump(const MessageTable& messages, TransferSession& session) : messages_(messages), session_(session) {}

void DataPump::send(int localFd, const QString& localText, std::uint64_t total, int fd, AcknowledgedCount& count,
                    std::vector<char>& buffer, const GrowingFile* growing)
{
    TransferSession& s = session_;
    const int controlFd = s.controlFd();
    const int limitMs = s.replyTimeoutMs();
    if (fd < 0)
        s.fail(FtpFailure::Lost, QStringLiteral("Str74"), {s.what()});
    const auto readFailed = [&](const QString& why) {
        s.fail(FtpFailure::Local, QStringLiteral("Str80"), {localText, why});
    };
    count.setSocket(fd);
    buffer.resize(kChunkBytes);
    std::size_t have = 0;
    std::size_t at = 0;
    std::uint64_t sent = 0;
    bool complete = growing == nullptr;
    std::uint64_t ready = complete ? total : 0;
    QDeadlineTimer stall(limitMs);
    for (;;) {
        s.checkCancel();
        if (stall.hasExpired())
            s.fail(FtpFailure::NoReply, QStringLiteral("Str83"), {s.what(), shownSeconds(limitMs)});
        if (at == have) {
            if (!complete) {
                const std::uint64_t before = ready;
                ready = std::min(total, (*growing)(complete));
                if (ready > before)
                    stall.setRemainingTime(limitMs); // the copy moves
                if (sent >= ready && !complete) {
                    // Short slices: the copy usually runs ahead, and a wait here is the
                    // upload's own time lost.
                    pollfd p{controlFd, POLLIN, 0};
                    ::poll(&p, 1, std::min(sliceOf(stall), kGrowingWaitMs));
                    if (p.revents != 0)
                        s.watchControl();
                    count.update(false);
                    continue;
                }
            }
            if (sent >= total)
                break;
            if (sent >= ready)
                readFailed(messages_.MessageText(QStringLiteral("Str560")));
            const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), ready - sent));
            const ssize_t r = ::pread(localFd, buffer.data(), want, off_t(sent));
            if (r == 0)
                readFailed(messages_.MessageText(QStringLiteral("Str560")));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                readFailed(QString::fromLocal8Bit(std::strerror(errno)));
            }
            have = std::size_t(r);
            at = 0;
        }
        // MSG_NOSIGNAL: a console that drops the connection gives an error, not a SIGPIPE.
        const ssize_t n = ::send(fd, buffer.data() + at, have - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += std::size_t(n);
            sent += std::uint64_t(n);
            count.handed(std::uint64_t(n));
            stall.setRemainingTime(limitMs);
            count.update(false);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {controlFd, POLLIN, 0}};
            ::poll(p, 2, sliceOf(stall));
            if (p[1].revents != 0)
                s.watchControl();
            count.update(false);
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
            s.dataLost();
        readFailed(QString::fromLocal8Bit(std::strerror(errno)));
    }
    // The end of the data is what tells the console the file is complete. A shutdown, not a
    // close: the socket stays to tell how much of the rest the console took. One that fails
    // (the console closed its end first) is not the error: its reply says what it did, and
    // the size check finds a short file.
    ::shutdown(fd, SHUT_WR);
}

DataPump::Received DataPump::receive(int fd, const Sink& sink, const Expect& expect)
{
    TransferSession& s = session_;
    const int controlFd = s.controlFd();
    const int limitMs = s.replyTimeoutMs();
    if (fd < 0)
        s.fail(FtpFailure::Lost, QStringLiteral("Str74"), {s.what()});
    ReceivedCount count(expect.progress);
    std::vector<char> buffer(kChunkBytes);
    QDeadlineTimer stall(limitMs);
    QElapsedTimer whole;
    whole.start();
    const auto allowedMs = [&] {
        const std::uint64_t bytes = std::min<std::uint64_t>(expect.size.value_or(count.got()), INT64_MAX / 1000);
        return qint64(limitMs) + qint64(bytes * 1000 / kFloorBytesPerSecond);
    };
    std::optional<FtpReply> early;
    const auto stallMs = [&] { return early && early->code >= 400 ? kAfterRefusalMs : limitMs; };
    for (;;) {
        s.checkCancel();
        if (stall.hasExpired() && early)
            s.refused(*early);
        // Nothing at all for that long is said as before.
        if (stall.hasExpired())
            s.fail(FtpFailure::NoReply, QStringLiteral("Str73"), {s.what(), shownSeconds(limitMs)});
        if (whole.elapsed() >= allowedMs())
            s.fail(FtpFailure::NoReply, QStringLiteral("Str115"),
                   {s.what(), shownSeconds(int(std::min<qint64>(allowedMs(), INT_MAX)))});
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0)
            break;
        if (n > 0) {
            if (expect.size && std::uint64_t(n) > *expect.size - count.got())
                s.fail(FtpFailure::Unreadable, QStringLiteral("Str701"), {s.what(), QString::number(*expect.size)});
            sink(buffer.data(), qsizetype(n));
            count.add(std::uint64_t(n));
            stall.setRemainingTime(stallMs());
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            s.dataLost();
        if (!early && s.replyWaiting()) {
            early = s.earlyReply();
            if (early && early->code >= 400)
                stall.setRemainingTime(stallMs());
        }
        if (!early && s.controlGone() && !s.replyWaiting())
            s.fail(FtpFailure::Lost, QStringLiteral("Str74"), {s.what()});
        const QDeadlineTimer end(std::max<qint64>(1, allowedMs() - whole.elapsed()));
        pollfd p[2] = {{fd, POLLIN, 0}, {controlFd, POLLIN, 0}};
        ::poll(p, early ? 1 : 2, std::min(sliceOf(stall), sliceOf(end)));
    }
    count.report();
    return {count.got(), std::move(early)};
}

bool DataPump::accepted(const FtpReply& done, const Received& got, const Expect& expect)
{
    if (done.code == 226 || done.code == 250)
        return true;
    // Exactly the listed bytes and a data connection its sender ended are the file; fewer
    // are not, whatever the reply.
    return done.code >= 400 && expect.size && got.bytes == *expect.size;
}

} // namespace zivu
