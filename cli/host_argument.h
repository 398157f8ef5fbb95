// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <optional>

namespace zivu::cli {

// What --host named: HOST, HOST:PORT or ftp://[USER@]HOST[:PORT].
struct HostArgument {
    QString host;
    std::optional<quint16> port; // none: the default
    std::optional<QString> user; // from the URL
};

// Throws UsageError for anything else, and for a password or a path in the URL.
HostArgument parseHostArgument(const QString& text);

} // namespace zivu::cli
