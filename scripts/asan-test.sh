#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in its own build
# tree and runs the whole CTest suite there; any report fails the test that made it.
#   scripts/asan-test.sh [CTEST_ARGS...]      (build tree: $ZIVU_ASAN_BUILD or build-asan/)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_ASAN_BUILD:-$here/build-asan}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIVU_BUILD_GUI=ON \
      -DZIVU_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
      >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS="abort_on_error=0:exitcode=66:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=67"
export QT_QPA_PLATFORM=offscreen
# Tests whose point is a time bound (a signal or cancel cut within a second, a connect
# time-out) run in the plain build only: the sanitizers' slowdown is no fault of ours.
timed='CliSignals|AtOnce|FailsWithinTheConnectTimeout|InBoundedTime|HostileConsole|ConsoleCancel|CancelCuts|CancelStill|ASignalStops'
# The window on a real X server (Xvfb) runs in the plain build only: Debian's
# libxkbcommon-x11 reads past its own buffer while it loads the keymap (a strndup that
# AddressSanitizer reports in the library). Its offscreen twin runs here.
timed="$timed|window_boxes_x11"
jobs=${ZIVU_TEST_JOBS:-$(nproc)}
[ "$jobs" -le 6 ] || jobs=6
# The dashboard server's tests first and alone, as in scripts/test.sh: its passive ports are fixed.
(cd "$build" && ctest --output-on-failure --timeout 900 -L dashboard_ftpd -E "$timed" "$@")
(cd "$build" && ctest --output-on-failure --timeout 900 -j"$jobs" -LE dashboard_ftpd -E "$timed" "$@")
echo "asan-test: the suite passed under AddressSanitizer and UndefinedBehaviorSanitizer"
