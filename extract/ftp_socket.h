// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <utility>

class QDeadlineTimer;
class QHostAddress;

namespace zivu {

// Every wait is cut into slices this short so that deadlines and cancel() are seen soon.
constexpr int kSliceMs = 100;

// The next wait's length: a slice, or less when the deadline is nearer.
int sliceOf(const QDeadlineTimer& deadline);

// A TCP connect cut into slices: the fd once connected, else -1 with errno (ETIMEDOUT when
// the limit passed). stop() is asked between slices and may throw; the socket is closed then.
int connectSliced(quint32 ipv4, quint16 port, int timeoutMs, const std::function<void()>& stop);

// Where active data connections are listened for. A new port for every transfer, as consoles
// expect, never the last one's.
class DataPorts {
public:
    // A listening socket on localIpv4, or -1 with errno.
    int listen(quint32 localIpv4);

private:
    quint16 last_ = 0;
    std::optional<std::pair<quint16, quint16>> range_; // read once it is needed
    std::minstd_rand picker_{std::random_device{}()};
};

// The PORT argument "h1,h2,h3,h4,p1,p2" of that address and port.
QByteArray portArgument(quint32 ipv4, quint16 port);

bool sameHost(const QHostAddress& a, const QHostAddress& b);

// What the socket still holds of the bytes handed to it: not sent yet, or sent and not
// acknowledged by the peer. nullopt where the platform cannot tell.
std::optional<std::uint64_t> heldBySocket(int fd);

// A console's own TCP holds a reply back (Nagle) until its last one is acknowledged, and
// Linux delays that acknowledgement by up to 40 ms when we have nothing to send: a 150
// followed by a quick 226 would cost that on every file. The flag does not stay set, so this
// goes before every wait.
void quickAck(int fd);

// A close of fd that resets the connection: the peer learns at once that it is cut.
void resetOnClose(int fd);

} // namespace zivu
