// SPDX-License-Identifier: MIT
#include "tests/support/dashboard_ftpd.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivu::test {

namespace {

// A free port for the server's commands, never one of its own passive ports (the kernel's
// free ports include them).
quint16 freePort()
{
    const quint16 passiveFirst = DashboardFtpd::passivePort(0, 0);
    const quint16 passiveLast = DashboardFtpd::passivePort(9, 24);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        quint16 port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        if (port == 0 || port < passiveFirst || port > passiveLast)
            return port;
    }
    return 0;
}

// Whether a TCP socket has a local port in [first, last]; with `state` (the kernel's code: 0A
// listening), only one in that state. Read from the kernel's tables: a connection to find out
// would take one of the server's sessions and move its passive ports.
bool socketIn(const QByteArray& state, quint16 first, quint16 last)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() <= 3 || (!state.isEmpty() && fields[3] != state))
                continue;
            bool ok = false;
            const uint port = fields[1].mid(fields[1].lastIndexOf(':') + 1).toUInt(&ok, 16);
            if (ok && port >= first && port <= last)
                return true;
        }
    }
    return false;
}

} // namespace

bool DashboardFtpd::waitForPassivePortsFree(quint16 first, quint16 last, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (socketIn(QByteArray(), first, last)) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(200);
    }
    return true;
}

QString DashboardFtpd::unavailable()
{
    const QString binary = QStringLiteral(ZIVU_DASHBOARD_FTPD);
    if (binary.isEmpty())
        return QStringLiteral(ZIVU_DASHBOARD_FTPD_MISSING);
    if (!QFileInfo(binary).isExecutable())
        return binary + QStringLiteral(" was not built");
    return {};
}

quint16 DashboardFtpd::start(const QString& root, const QString& logPath, bool rawSegments, quint16 port)
{
    stop();
    if (!unavailable().isEmpty())
        return 0;
    if (port == 0) {
        // Without address reuse the server cannot bind a passive port that any socket holds,
        // and a new server starts its count of them over: earlier tests' connections that
        // linger there are let go first, as a console up for a while holds none of its own.
        // One held for longer than TIME_WAIT lasts is left to the upload's new login.
        for (int slot : {0, 1})
            if (!waitForPassivePortsFree(passivePort(slot, 1), passivePort(slot, kSessionsOfATest), 70000))
                qWarning("the dashboard's first passive ports of slot %d are still held", slot);
    }
    port_ = port != 0 ? port : freePort();
    if (port_ == 0)
        return 0;
    // The shell only sets the server's environment and its log; exec leaves the server as
    // the child, so a kill reaches it.
    const QString script = QStringLiteral(
        "FTPD_PORT=\"$1\" FTPD_ROOT=\"$2\" FTPD_SEGMENTS=\"$3\" FTPD_LIFETIME=600 exec \"$0\" >>\"$4\" 2>&1");
    if (!process_.start(QStringLiteral("/bin/sh"),
                        {"-c", script, QStringLiteral(ZIVU_DASHBOARD_FTPD), QString::number(port_), root,
                         rawSegments ? QStringLiteral("raw") : QStringLiteral("lines"), logPath})) {
        port_ = 0;
        return 0;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        if (socketIn("0A", port_, port_))
            return port_;
        QThread::msleep(10);
    }
    stop();
    return 0;
}

void DashboardFtpd::kill()
{
    if (process_.running())
        ::kill(process_.pid(), SIGKILL);
    process_.stop(2000);
}

void DashboardFtpd::stop()
{
    // It does not end when its stdin closes: it is killed at once.
    process_.stop(0);
    port_ = 0;
}

} // namespace zivu::test
