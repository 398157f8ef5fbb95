// SPDX-License-Identifier: MIT
#include "extract/ftp_reply.h"
#include "extract/ftp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivu {
namespace {

// Tests the socket helpers for FTP data connections against the machine's own loopback address,
// kept here in host byte order. Listeners are opened through DataPorts, their port is read back
// from the descriptor, and connectSliced then dials it. The last test needs no socket and checks
// the text sent with PORT. Each test closes the descriptors it is given.
constexpr quint32 kLoopback = 0x7f000001;

quint16 portOf(int fd)
{
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Asks the kernel for the port that was bound; 0 stands for failure, and the listener test
    // rejects it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

// A new port for every transfer, never the one before, and each one listening.
TEST(DataPorts, EachListenerIsANewPortThatTakesConnections)
{
    DataPorts ports;
    quint16 last = 0;
    std::set<quint16> seen;
    for (int i = 0; i < 40; ++i) {
        const int fd = ports.listen(kLoopback);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const quint16 port = portOf(fd);
        EXPECT_NE(port, 0);
        EXPECT_NE(port, last) << "the last transfer's port again";
        seen.insert(port);
        // Nobody calls accept: the kernel completes the connection for a listening socket by
        // itself.
        const int client = connectSliced(kLoopback, port, 1000, [] {});
        EXPECT_GE(client, 0) << std::strerror(errno);
        if (client >= 0)
            ::close(client);
        ::close(fd);
        last = port;
    }
    // Leaves room for chance repeats among the 40 picks.
    EXPECT_GT(seen.size(), 30u) << "ports picked from the range, not a few over and over";
}

TEST(ConnectSliced, ClosedPortFailsWithItsError)
{
    DataPorts ports;
    const int fd = ports.listen(kLoopback);
    ASSERT_GE(fd, 0);
    const quint16 port = portOf(fd);
    ::close(fd); // nobody listens there now
    // Cleared so that an older error cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(connectSliced(kLoopback, port, 1000, [] {}), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// What PORT says is what a 227 reply with the same numbers is read as.
TEST(PortArgument, NamesAddressAndPortAsTheRepliesDo)
{
    const struct {
        quint32 ip;
        quint16 port;
        QByteArray text;
    } cases[] = {
        {kLoopback, 1025, "127,0,0,1,4,1"},
        {0xc0a80114, 65535, "192,168,1,20,255,255"},
        {0x0a000005, 50000, "10,0,0,5,195,80"},
        {0xffffffff, 1, "255,255,255,255,0,1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portArgument(c.ip, c.port), c.text);
        // Reads the text back, so both directions must agree on the byte order of the port.
        EXPECT_EQ(passivePort("227 Entering Passive Mode (" + c.text + ")"), c.port) << c.text.toStdString();
    }
}

} // namespace
} // namespace zivu
