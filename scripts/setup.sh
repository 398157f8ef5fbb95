#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fresh machine to a working tool: installs what the programs need, builds them (without
# the tests, whose packages scripts/test.sh installs), and extracts the bundled demo image
# as the main job does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DZIVU_BUILD_TESTS=OFF
"$build/zivu" info "$build/demo.iso"
rm -rf "$build/demo"
"$build/zivu" extract "$build/demo.iso" -C "$build/demo"
echo "Extracted into $build/demo"
echo "To install: (cd $build && cpack) && sudo apt install $build/zivu_*.deb $build/zivu-vexlo_*.deb"
