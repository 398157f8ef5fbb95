#!/usr/bin/env bash
# Every test: installs what is missing (the test-only packages too), builds with the tests,
# runs the CTest suite (the window's tests under a throw-away keyring session), the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, a build without the
# window, the threaded code's tests under ThreadSanitizer, then a short fuzzing run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh" --tests
"$top/scripts/build.sh" -DZIVU_BUILD_TESTS=ON
export QT_QPA_PLATFORM=offscreen
# As many at a time as there are processors, at most 6: more would stretch the time-bound
# tests on a small machine.
jobs=${ZIVU_TEST_JOBS:-$(nproc)}
[ "$jobs" -le 6 ] || jobs=6
(cd "$build" && ctest --output-on-failure --timeout 600 -j"$jobs")
"$top/scripts/asan-test.sh"

# zivu alone, as a machine without the window's libraries builds it, and what it installs.
nogui=${ZIVU_NOGUI_BUILD:-$top/build-nogui}
cmake -S "$top" -B "$nogui" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIVU_BUILD_GUI=OFF \
      -DZIVU_BUILD_TESTS=OFF >/dev/null
cmake --build "$nogui" -j"$(nproc)"
version=$("$nogui/zivu" --version)
"$top/tests/install/install_check.sh" "$nogui" OFF "${version##* }" "$top/tests/fixtures/basic.iso"

"$top/scripts/tsan-smoke.sh"
if [ -x "$top/scripts/fuzz-smoke.sh" ]; then
  "$top/scripts/fuzz-smoke.sh" 45
fi
echo "All tests passed."
