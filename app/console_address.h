// SPDX-License-Identifier: MIT
#pragma once

#include "extract/console_address.h"

#include <optional>

namespace zivu {

// The Xbox IP field, read as the command line reads --host without its ftp:// layer:
// HOST, HOST:PORT or [IPv6]:PORT. Nothing when the text is none of them; an empty field
// is passed on as it is, so that the connection says what is missing.
std::optional<ConsoleAddress> parseConsoleAddress(const QString& text, quint16 defaultPort);

} // namespace zivu
