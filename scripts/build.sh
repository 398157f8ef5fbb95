#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds into build/ (or $ZIVU_BUILD_DIR); arguments go to the configure
# step, e.g. -DZIVU_BUILD_TESTS=OFF. A folder configured before keeps its settings.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
