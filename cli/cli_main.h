// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

namespace zivu::cli {

// The whole of zivu: the program's options, then the command's, its output and its exit code.
int cliMain(int argc, char** argv);

// Whether the command's own arguments ask for JSON: only the commands that print it
// answer --json (a unique prefix of it too, as getopt takes one); elsewhere it stays an
// unknown option. commandArgs[0] is the command.
bool wantsJson(const QStringList& commandArgs);

} // namespace zivu::cli
