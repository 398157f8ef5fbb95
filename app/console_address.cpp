// SPDX-License-Identifier: MIT
#include "app/console_address.h"

namespace zivu {

std::optional<ConsoleAddress> parseConsoleAddress(const QString& text, quint16 defaultPort)
{
    if (text.isEmpty())
        return ConsoleAddress{text, defaultPort};
    return parseHostPort(text, defaultPort).address;
}

} // namespace zivu
