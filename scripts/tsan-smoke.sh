#!/bin/sh
# Builds the tests of the code that runs on threads of its own with ThreadSanitizer in
# their own build tree and runs them; any data race fails.
#   scripts/tsan-smoke.sh      (build tree: $ZIVU_TSAN_BUILD or build-tsan/)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_TSAN_BUILD:-$here/build-tsan}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIVU_BUILD_GUI=OFF \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
      >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target file_prefetch_test compressed_upload_test zivu
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$build/tests/extract/file_prefetch_test" --gtest_brief=1
# zivu itself, instrumented: a compressed image read by the run and the prefetch thread at once.
(cd "$here" && TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$build/tests/extract/compressed_upload_test" --gtest_brief=1)
echo "tsan-smoke: no data race"
