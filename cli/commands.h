// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

namespace zivu::cli {

// Each command: args[0] is its name; the exit code comes back, a fault is thrown.
int infoCommand(const QStringList& args);
int checkCommand(const QStringList& args);
int lsCommand(const QStringList& args);
int sumCommand(const QStringList& args);
int packCommand(const QStringList& args);
int convertCommand(const QStringList& args);
int extractCommand(const QStringList& args);
int uploadCommand(const QStringList& args);
int mountCommand(const QStringList& args);
int umountCommand(const QStringList& args);
int checksumCommand(const QStringList& args);
int pullCommand(const QStringList& args);

} // namespace zivu::cli
