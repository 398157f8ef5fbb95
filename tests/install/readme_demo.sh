#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's upload to a local FTP server word for word (the block between its
# local-demo marks), with zivu from the build first on PATH, and checks that the demo
# tree arrived whole.
# usage: readme_demo.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed -n '/^<!-- local-demo -->$/,/^<!-- \/local-demo -->$/p' "$source/README.md" |
  sed '1d;$d' | sed 's/^    //' >"$work/demo.sh"
[ -s "$work/demo.sh" ] || { echo "FAIL: no local-demo block in README.md"; exit 1; }
grep -q 'zivu upload' "$work/demo.sh" || { echo "FAIL: the README's demo uploads nothing"; exit 1; }

# The README runs from the top of the source tree, after setup.sh made build/demo.iso.
mkdir "$work/top"
ln -s "$build" "$work/top/build"
cat >"$work/run.sh" <<'SCRIPT'
set -e
trap 'if [ -n "${server:-}" ]; then kill "$server" 2>/dev/null || true; fi' EXIT
. ./demo.sh
[ -n "$port" ] || { echo "FAIL: the server never said its port"; exit 1; }
diff -r "$DEMO_TREE" "$console/E/Games/Demo" || { echo "FAIL: the uploaded tree differs from demo/tree"; exit 1; }
rm -rf "$console" "$console.log" "$console.iso"
SCRIPT
cp "$work/demo.sh" "$work/top/demo.sh"
out=$(cd "$work/top" && DEMO_TREE="$source/demo/tree" PATH="$build:$PATH" timeout 120 bash ${ZIVU_DEMO_TRACE:+-x} "$work/run.sh" 2>&1)
status=$?
echo "$out"
[ "$status" -eq 0 ] || { echo "FAIL: the README's demo exited $status"; exit 1; }
echo "the README's local demo uploads the demo tree"
