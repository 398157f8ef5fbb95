// SPDX-License-Identifier: MIT
#include "app/console_address.h"

namespace zivu {

std::optional<ConsoleAddress> parseConsoleAddress(const QString& text, quint16 defaultPort)
{
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) {
        // An empty field stays the connection's own error, as before.
        return ConsoleAddress{text, defaultPort};
    }
    const QString host = text.left(colon);
    const QString port = text.mid(colon + 1);
    // Consoles speak IPv4 only, so a second colon is a mistake, not an IPv6 address.
    if (host.isEmpty() || port.isEmpty() || port.size() > 5 || port.contains(u':'))
        return std::nullopt;
    for (const QChar c : port) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const int n = port.toInt();
    if (n < 1 || n > 65535)
        return std::nullopt;
    return ConsoleAddress{host, static_cast<quint16>(n)};
}

} // namespace zivu
