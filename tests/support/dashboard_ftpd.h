// SPDX-License-Identifier: MIT
#pragma once

#include "tests/support/child_process.h"

#include <QString>

namespace zivu::test {

// The FTP server of a console dashboard (LithiumX's, built for Linux from the peers' folder
// beside the checkout when the tests are built). It serves root (F:\x is root/F/x) on a free
// port of 127.0.0.1 with the login xbox/xbox, and writes every command and reply to a log.
// Its passive data ports are fixed (55600 on), so tests that use it run one at a time.
class DashboardFtpd {
public:
    DashboardFtpd() = default;
    DashboardFtpd(const DashboardFtpd&) = delete;
    DashboardFtpd& operator=(const DashboardFtpd&) = delete;
    ~DashboardFtpd() { stop(); }

    // Why it cannot run here; empty when it can.
    static QString unavailable();

    // rawSegments: the server is handed whole reads, as when two commands share a segment.
    // A start on a new port first waits (at most 70 s a slot) until no socket holds the first
    // passive ports of the first two session slots; one on a given port is a restart, as of a
    // console switched off and on, and the caller decides what may linger.
    // The port, or 0 when it did not come up within a few seconds.
    quint16 start(const QString& root, const QString& logPath, bool rawSegments, quint16 port = 0);
    quint16 port() const { return port_; }
    // Waits (at most timeoutMs) until no socket (one lingering in TIME_WAIT included) has a
    // local port in [first, last]; false when one still does.
    static bool waitForPassivePortsFree(quint16 first, quint16 last, int timeoutMs);
    // The first passive port of session slot `slot` at its n-th session since the start.
    static quint16 passivePort(int slot, int session) { return quint16(55600 + slot * 25 + session % 25); }
    // The most sessions one test's runs open in a slot (three at present).
    static constexpr int kSessionsOfATest = 4;

    // SIGKILL, as a console switched off.
    void kill();
    void stop();

private:
    ChildProcess process_;
    quint16 port_ = 0;
};

} // namespace zivu::test
