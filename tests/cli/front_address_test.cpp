// SPDX-License-Identifier: MIT
// The window's Xbox IP field and zivu's --host read a console's address by the same rules.
#include "app/console_address.h"
#include "cli/cli_common.h"
#include "cli/host_argument.h"
#include "extract/console_address.h"

#include <gtest/gtest.h>

namespace zivu {
namespace {

// What --host makes of the text: the address, or nothing when it is refused.
std::optional<ConsoleAddress> hostArgument(const QString& text)
{
    try {
        const cli::HostArgument got = cli::parseHostArgument(text);
        return ConsoleAddress{got.host, got.port.value_or(21)};
    } catch (const cli::UsageError&) {
        return std::nullopt;
    }
}

TEST(FrontEndAddress, BothFrontEndsReadTheSameAddress)
{
    struct Case {
        const char* text;
        AddressProblem problem;
        const char* host;
        quint16 port;
    };
    const Case cases[] = {
        // IPv4 and host names, with and without a port
        {"192.168.1.20", AddressProblem::None, "192.168.1.20", 21},
        {"192.168.1.20:2121", AddressProblem::None, "192.168.1.20", 2121},
        {"10.0.0.1:1", AddressProblem::None, "10.0.0.1", 1},
        {"10.0.0.1:65535", AddressProblem::None, "10.0.0.1", 65535},
        {"xbox.local", AddressProblem::None, "xbox.local", 21},
        {"my-xbox:2121", AddressProblem::None, "my-xbox", 2121},
        // IPv6 in brackets; bare, its colons cannot be told from a port's
        {"[::1]", AddressProblem::None, "::1", 21},
        {"[fe80::1:2]:2121", AddressProblem::None, "fe80::1:2", 2121},
        {"::1", AddressProblem::UnbracketedIpv6, "", 0},
        {"fe80::1:21", AddressProblem::UnbracketedIpv6, "", 0},
        {"[10.0.0.1]:21", AddressProblem::BadCharacter, "", 0},
        {"[::1", AddressProblem::BadCharacter, "", 0},
        {"[]:21", AddressProblem::NoHost, "", 0},
        // ports outside 1..65535, or not plain digits
        {"10.0.0.1:0", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:65536", AddressProblem::BadPort, "", 0},
        {"[::1]:0", AddressProblem::BadPort, "", 0},
        {"[::1]:65536", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:+21", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:0021", AddressProblem::None, "10.0.0.1", 21},
        {":21", AddressProblem::NoHost, "", 0},
        // spaces anywhere: a host holds none, a port is digits only
        {" 192.168.1.20", AddressProblem::BadCharacter, "", 0},
        {"192.168.1.20 ", AddressProblem::BadCharacter, "", 0},
        {"xbox local", AddressProblem::BadCharacter, "", 0},
        {"10.0.0.1: 21", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:21 ", AddressProblem::BadPort, "", 0},
        {"user@10.0.0.1", AddressProblem::BadCharacter, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(parseHostPort(text, 21).problem, c.problem);
        const std::optional<ConsoleAddress> window = parseConsoleAddress(text, 21);
        const std::optional<ConsoleAddress> cli = hostArgument(text);
        ASSERT_EQ(window.has_value(), c.problem == AddressProblem::None);
        ASSERT_EQ(cli.has_value(), c.problem == AddressProblem::None);
        if (window) {
            EXPECT_EQ(window->host, QString::fromLatin1(c.host));
            EXPECT_EQ(window->port, c.port);
            EXPECT_EQ(cli->host, window->host);
            EXPECT_EQ(cli->port, window->port);
        }
    }
}

// Where they differ on purpose: an empty field goes on, so the connection says what is
// missing, where --host "" is bad usage; URLs are the command line's own.
TEST(FrontEndAddress, EmptyTextAndUrlsAreEachFrontEndsOwn)
{
    const std::optional<ConsoleAddress> empty = parseConsoleAddress(QString(), 2121);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->host.isEmpty());
    EXPECT_EQ(empty->port, 2121);
    EXPECT_FALSE(hostArgument(QString()));

    const QString url = QStringLiteral("ftp://xbox@10.0.0.1:2121");
    EXPECT_FALSE(parseConsoleAddress(url, 21));
    const std::optional<ConsoleAddress> fromUrl = hostArgument(url);
    ASSERT_TRUE(fromUrl);
    EXPECT_EQ(fromUrl->host, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(fromUrl->port, 2121);
}

} // namespace
} // namespace zivu
