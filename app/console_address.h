// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <optional>

namespace zivu {

struct ConsoleAddress {
    QString host;
    quint16 port = 21;
};

// The Xbox IP field: HOST, or HOST:PORT with a port from 1 to 65535. Nothing when the text
// is neither (an empty host, a second colon, a port that is no such number).
std::optional<ConsoleAddress> parseConsoleAddress(const QString& text, quint16 defaultPort);

} // namespace zivu
