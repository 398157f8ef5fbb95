#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the .debs of a build twice and checks them as a distribution would: lintian
# with no error and no warning, the AppStream data valid, the same bytes from both runs,
# and every time in them SOURCE_DATE_EPOCH (by default the last commit's time).
# With OTHER_BUILD, a second build tree of the same commit (another folder, other options),
# the zivu package of both must be the same bytes too.
# usage: package_check.sh BUILD_DIR GUI(ON|OFF) SOURCE_DIR [OTHER_BUILD]
set -uo pipefail
build=$(cd "$1" && pwd) gui=$2 source=$3 other=${4:-}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for tool in cpack dpkg-deb lintian appstreamcli; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh --tests installs it)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pack() { # FOLDER [VAR=VALUE...]
  local out=$1
  shift
  pack_of "$build" "$out" "$@"
}
pack_of() { # BUILD FOLDER [VAR=VALUE...]
  local from=$1 out=$2
  shift 2
  (cd "$work" && env "$@" cpack -G DEB --config "$from/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1) ||
    fail "cpack: $(tail -5 "$out.log")"
}
unset SOURCE_DATE_EPOCH
pack "$work/a"
pack "$work/b"
debs=$(cd "$work/a" && ls ./*.deb 2>/dev/null | sed 's|^\./||')
want=1
[ "$gui" = ON ] && want=2
[ "$(wc -w <<<"$debs")" = "$want" ] || fail "cpack made $(wc -w <<<"$debs") packages, not $want: $debs"

# Two runs from one build: the same bytes.
for deb in $debs; do
  cmp -s "$work/a/$deb" "$work/b/$deb" || fail "two cpack runs gave different bytes for $deb"
done

# Another build of the same commit: the same zivu package.
if [ -n "$other" ]; then
  pack_of "$(cd "$other" && pwd)" "$work/other"
  deb=$(cd "$work/a" && ls zivu_*.deb 2>/dev/null | head -1)
  if [ -z "$deb" ] || [ ! -f "$work/other/$deb" ]; then
    fail "no zivu package from both builds"
  else
    cmp -s "$work/a/$deb" "$work/other/$deb" || fail "$deb differs between $build and $other"
  fi
fi

# Every member's time is the last commit's, not the build's.
epoch=
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  epoch=$(git -C "$source" log -1 --format=%ct)
fi
if [ -n "$epoch" ]; then
  for deb in $debs; do
    times=$(dpkg-deb --fsys-tarfile "$work/a/$deb" | tar -tv --full-time --utc | awk '{print $4 "T" $5}' | sort -u)
    want_time=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%S)
    [ "$times" = "$want_time" ] || fail "$deb holds times other than the last commit's ($want_time): $times"
  done
fi
# A SOURCE_DATE_EPOCH given wins.
pack "$work/c" SOURCE_DATE_EPOCH=1000000000
for deb in $debs; do
  times=$(dpkg-deb --fsys-tarfile "$work/c/$deb" | tar -tv --full-time --utc | awk '{print $4 "T" $5}' | sort -u)
  [ "$times" = 2001-09-09T01:46:40 ] || fail "$deb ignores SOURCE_DATE_EPOCH=1000000000: $times"
done

# lintian: no error, no warning (its notes are listed, they do not fail).
for deb in $debs; do
  out=$(lintian --tag-display-limit 0 "$work/a/$deb" 2>&1 | grep -v '^running with root privileges')
  [ -n "$out" ] && echo "$out"
  bad=$(grep -E '^(E|W): ' <<<"$out")
  [ -z "$bad" ] || fail "lintian on $deb:
$bad"
done

# AppStream: the window's metadata, alone and in the tree it is installed with (the file
# named after its id, its launchable the installed desktop entry).
if [ "$gui" = ON ]; then
  deb=$(ls "$work"/a/zivu-vexlo_*.deb | head -1)
  tree=$work/tree
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree"
  metainfo=$(ls "$tree"/usr/share/metainfo/*.metainfo.xml 2>/dev/null)
  if [ -z "$metainfo" ]; then
    fail "zivu-vexlo holds no AppStream metainfo"
  else
    out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
    out=$(appstreamcli validate-tree --no-net "$tree" 2>&1) || fail "appstreamcli validate-tree: $out"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "packages: lintian clean, AppStream valid, the same bytes twice"
