#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the CTest suite (the window's tests
# under a throw-away keyring session), the threaded code's tests under ThreadSanitizer, then a
# short fuzzing run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
(cd "$build" && ctest --output-on-failure --timeout 600 -j2)
"$top/scripts/tsan-smoke.sh"
if [ -x "$top/scripts/fuzz-smoke.sh" ]; then
  "$top/scripts/fuzz-smoke.sh" 45
fi
echo "All tests passed."
