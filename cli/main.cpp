// SPDX-License-Identifier: MIT
#include "cli/cli_main.h"

// Hands the arguments to cliMain and returns its exit code.
int main(int argc, char** argv)
{
    return zivu::cli::cliMain(argc, argv);
}
