// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <optional>

namespace zivu {

struct ConsoleAddress {
    QString host;
    quint16 port = 21;
};

// Why a text names no console address.
enum class AddressProblem {
    None,
    NoHost,
    BadPort,        // not a number from 1 to 65535
    BadCharacter,   // one no host name has: a space, a control character, @ / \ % [ ]
    UnbracketedIpv6 // two colons or more: an IPv6 address goes in brackets
};

struct AddressParse {
    std::optional<ConsoleAddress> address;
    AddressProblem problem = AddressProblem::None;
};

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; the port is defaultPort when none is given. The
// one reading of a console's address, for the window's field and the command line alike.
AddressParse parseHostPort(const QString& text, quint16 defaultPort);

} // namespace zivu
