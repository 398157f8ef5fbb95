// SPDX-License-Identifier: MIT
#include "extract/ftp_socket.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <unistd.h>

namespace zivu {

namespace {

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

} // namespace

int sliceOf(const QDeadlineTimer& deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, kSliceMs));
}

int connectSliced(quint32 ipv4, quint16 port, int timeoutMs, const std::function<void()>& stop)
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
        rc = ::poll(&p, 1, int(std::clamp<qint64>(deadline.remainingTime(), 1, kSliceMs)));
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

// The kernel's own search (port 0) must skip every port a data connection left in TIME_WAIT
// and walks the longer the more there are: with thousands of files a minute it took
// milliseconds a file. So a few ports of its range are tried at random first, with
// SO_REUSEADDR, which takes a port held only by the TIME_WAIT of our own earlier data
// connections (their listener had it too) and is refused one anybody else holds. The kernel's
// search, without SO_REUSEADDR (with it that search gets slower still), is the fallback.
int DataPorts::listen(quint32 localIpv4)
{
    if (!range_)
        range_ = ephemeralPorts();
    std::uniform_int_distribution<unsigned> pick(range_->first, range_->second);
    int fd = -1;
    bool found = false;
    for (int attempt = 0; attempt < 8 && !found; ++attempt) {
        const auto port = quint16(pick(picker_));
        if (port == last_)
            continue;
        fd = listenAt(localIpv4, port, true);
        found = fd >= 0 || errno != EADDRINUSE;
    }
    if (!found)
        fd = listenAt(localIpv4, 0, false);
    if (fd >= 0) {
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
            last_ = ntohs(bound.sin_port);
    }
    return fd;
}

QByteArray portArgument(quint32 ipv4, quint16 port)
{
    return QByteArray::number((ipv4 >> 24) & 0xff) + ',' + QByteArray::number((ipv4 >> 16) & 0xff) + ',' +
           QByteArray::number((ipv4 >> 8) & 0xff) + ',' + QByteArray::number(ipv4 & 0xff) + ',' +
           QByteArray::number(port >> 8) + ',' + QByteArray::number(port & 0xff);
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

void quickAck(int fd)
{
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

void resetOnClose(int fd)
{
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

} // namespace zivu
