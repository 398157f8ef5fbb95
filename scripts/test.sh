#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tests. Both forms first install what is missing (the test-only packages too).
#   scripts/test.sh         the whole CTest suite in a Release build (build/, or
#                           $ZIVU_BUILD_DIR): engine, command line, window (its keyring
#                           tests under a throw-away keyring session), install, packages
#   scripts/test.sh --all   that, then the suite under AddressSanitizer and
#                           UndefinedBehaviorSanitizer, a build without the window and
#                           what it installs and packs, the threaded code under
#                           ThreadSanitizer, and a short fuzzing run over the image reader
set -euo pipefail
all=0
case "${1:-}" in
  --all) all=1 ;;
  "") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh" --tests
"$top/scripts/build.sh" -DZIVU_BUILD_TESTS=ON
export QT_QPA_PLATFORM=offscreen
# As many at a time as there are processors, at most 6: more would stretch the time-bound
# tests on a small machine.
jobs=${ZIVU_TEST_JOBS:-$(nproc)}
[ "$jobs" -le 6 ] || jobs=6
# The console dashboard's server binds fixed passive ports (55600 on) that the kernel also hands
# to any client as its own: its tests run first and alone, before the others' connections
# take and linger on those ports.
(cd "$build" && ctest --output-on-failure --timeout 600 -L dashboard_ftpd)
(cd "$build" && ctest --output-on-failure --timeout 600 -j"$jobs" -LE dashboard_ftpd)
if [ "$all" = 0 ]; then
  echo "The test suite passed (scripts/test.sh --all adds the sanitizers, TSan and fuzzing)."
  exit 0
fi

"$top/scripts/asan-test.sh"

# zivu alone, as a machine without the window's libraries builds it: what it installs
# and the one package it makes.
nogui=${ZIVU_NOGUI_BUILD:-$top/build-nogui}
cmake -S "$top" -B "$nogui" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIVU_BUILD_GUI=OFF \
      -DZIVU_BUILD_TESTS=OFF >/dev/null
cmake --build "$nogui" -j"$(nproc)"
version=$("$nogui/zivu" --version)
"$top/tests/install/install_check.sh" "$nogui" OFF "${version##* }" "$top/tests/fixtures/basic.iso"
# Its zivu package is also the same bytes as the one of the build with the window.
"$top/tests/install/package_check.sh" "$nogui" OFF "$top" "$build"

"$top/scripts/tsan-smoke.sh"
"$top/scripts/fuzz-smoke.sh" 45
echo "All tests passed."
