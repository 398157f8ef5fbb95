#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the tests of the code that runs on threads of its own with ThreadSanitizer in
# their own build tree and runs them; any data race fails.
#   scripts/tsan-smoke.sh      (build tree: $ZIVU_TSAN_BUILD or build-tsan/)
# The test servers start through tests/support/child_process (posix_spawn), not QProcess:
# TSan reports Qt's process start in the test process and misreads the locks after it.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZIVU_TSAN_BUILD:-$here/build-tsan}
tests="background_copy_test file_prefetch_test compressed_upload_test ftp_client_test extraction_run_test resume_test mount_push_test"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIVU_BUILD_GUI=OFF \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
      >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" --target $tests zivu
# Inherited by the zivu runs the tests start, so a race in them fails their test too.
TSAN_OPTIONS="halt_on_error=1 exitcode=66"
export TSAN_OPTIONS
run() {
    echo "tsan-smoke: $1"
    (cd "$here" && "$build/tests/${2:-extract}/$1" --gtest_brief=1)
}
# A big file's copy on its own thread, polled, stopped, restarted and joined by its owner.
run background_copy_test
run file_prefetch_test
# zivu itself, instrumented: a compressed image read by the run and the prefetch thread at once.
run compressed_upload_test
# Cancel from another thread while a transfer waits on the server.
run ftp_client_test
# Whole runs against both servers: Vexlo runs, cancel from another thread, aborts, the
# copy-ahead thread beside the transfer.
run extraction_run_test
# zivu killed mid-upload and resumed, with its prefetch thread, against both servers.
run resume_test
run mount_push_test cli
echo "tsan-smoke: no data race"
