#!/bin/bash
# SPDX-License-Identifier: MIT
# `zivu convert` to CSO and CCI against the console's CSO compressor (ciso.py, LZ4 HC at its
# highest level) on the same ~300 MB image, and extraction from CSO and CCI against the
# plain image, side by side in one run.
#   bench/cso_compress_bench.sh [ROUNDS]     (zivu from $ZIVU, default build/zivu of the repo)
#
# The compressor is run from ../shared/peers/stellar-cso beside the repository (it needs
# Debian's python3-lz4); where ../shared is missing, its comparison is skipped, saying so.
# Goals: convert to CSO, and to CCI, in at most 0.25x the compressor's time, with an output
# at most 0.1 % larger than its; extraction from CSO or CCI in at most 1.2x the time of the
# same extraction from the plain image. Peak memory of the conversion is shown beside.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/bench_lib.sh"
zivu=${ZIVU:-$here/build/zivu}
rounds=${1:-5}
ciso=$here/../shared/peers/stellar-cso/ciso.py
[ -x "$zivu" ] || { echo "no zivu binary at $zivu (set ZIVU)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cso_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

size() { stat -c %s "$@" | awk '{s += $1} END {print s}'; }

# ~300 MB: random data (stored as it is), text and zeros (which pack), as game images mix them.
/usr/bin/python3 "$here/bench/make_tree.py" "$work/tree" --files 230 --top 4 --sub 3 --big 56,48 > /dev/null
/usr/bin/python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(os.path.join(root, "packs"), exist_ok=True)
for i in range(10):
    lines = "".join("entry %d of table %d: value=%d\n" % (k, i, k * 7919 % 100003) for k in range(120000))
    with open(os.path.join(root, "packs", "text%02d.txt" % i), "w") as f:
        f.write(lines)
    with open(os.path.join(root, "packs", "zeros%02d.bin" % i), "wb") as f:
        f.write(bytes(4 << 20))
PY
"$zivu" pack "$work/tree" "$work/game.iso" > /dev/null
iso_bytes=$(size "$work/game.iso")
cores=$(nproc)

declare -A times
timed() { # label, command...
    local label=$1 a b
    shift
    sync
    a=$(now)
    "$@" > /dev/null
    b=$(now)
    times[$label]="${times[$label]:-} $((b - a))"
}

peak_kib=""
for ((i = 0; i < rounds; i++)); do
    rm -f "$work"/z.*.cso "$work/z.cci"
    timed cso "$zivu" convert --no-trim "$work/game.iso" "$work/z.cso"
    timed cci "$zivu" convert --no-trim "$work/game.iso" "$work/z.cci"
done
if [ -x /usr/bin/time ]; then
    rm -f "$work"/m.*.cso
    peak_kib=$(/usr/bin/time -f %M "$zivu" convert --no-trim "$work/game.iso" "$work/m.cso" 2>&1 > /dev/null | tail -1)
    rm -f "$work"/m.*.cso
fi
cso_bytes=$(size "$work"/z.*.cso)
cci_bytes=$(size "$work/z.cci")
"$zivu" convert --no-trim "$work/z.1.cso" "$work/back.iso" > /dev/null
cmp -s "$work/back.iso" "$work/game.iso" || { echo "the CSO does not give the image back" >&2; exit 1; }
rm -f "$work/back.iso"
echo "check: convert --no-trim of zivu's CSO gives the image back byte for byte"

have_ciso=0
if [ ! -d "$here/../shared" ]; then
    echo "SKIPPED: the comparison with the console's compressor: $here/../shared is missing"
elif ! /usr/bin/python3 -c 'import lz4.frame' 2> /dev/null; then
    echo "SKIPPED: the comparison with the console's compressor: python3-lz4 is not installed"
else
    have_ciso=1
    mkdir "$work/peer"
    ln "$work/game.iso" "$work/peer/game.iso"
    # One run: it takes minutes, and its time varies little.
    a=$(now)
    (cd "$work/peer" && /usr/bin/python3 "$ciso" game.iso > /dev/null)
    b=$(now)
    times[ciso]=$((b - a))
    ciso_bytes=$(size "$work"/peer/game.*.cso)
    "$zivu" convert --no-trim "$work/peer/game.1.cso" "$work/back.iso" > /dev/null
    cmp -s "$work/back.iso" "$work/game.iso" || { echo "the compressor's CSO does not read back" >&2; exit 1; }
    rm -f "$work/back.iso"
    echo "check: zivu reads the compressor's CSO back byte for byte"
fi

for ((i = 0; i < rounds; i++)); do
    for kind in iso cso cci; do
        img=$work/game.iso
        [ "$kind" = cso ] && img=$work/z.1.cso
        [ "$kind" = cci ] && img=$work/z.cci
        rm -rf "$work/out"
        timed "x$kind" "$zivu" extract "$img" -C "$work/out" --quiet
    done
done
diff -r "$work/tree" "$work/out" > /dev/null || { echo "the CCI extraction differs from the tree" >&2; exit 1; }
rm -rf "$work/out"

cso_ns=$(median ${times[cso]})
cci_ns=$(median ${times[cci]})
xiso=$(median ${times[xiso]})
xcso=$(median ${times[xcso]})
xcci=$(median ${times[xcci]})
awk -v r="$rounds" -v cores="$cores" -v isz="$iso_bytes" -v ssz="$cso_bytes" -v csz="$cci_bytes" \
    -v s="$cso_ns" -v c="$cci_ns" -v xi="$xiso" -v xs="$xcso" -v xc="$xcci" -v peak="$peak_kib" \
    -v have="$have_ciso" -v p="${times[ciso]:-0}" -v psz="${ciso_bytes:-0}" 'BEGIN {
    printf "image %.1f MiB; %d rounds (medians); %d cores\n", isz / 1048576, r, cores
    printf "zivu convert --format cso  %9.1f ms  %8.1f MiB/s  %.1f MiB (%.1f%%)\n", s / 1e6, isz / 1048576 / (s / 1e9), ssz / 1048576, 100 * ssz / isz
    printf "zivu convert --format cci  %9.1f ms  %8.1f MiB/s  %.1f MiB (%.1f%%)\n", c / 1e6, isz / 1048576 / (c / 1e9), csz / 1048576, 100 * csz / isz
    if (peak != "") printf "peak memory of convert --format cso: %.1f MiB (goal < 64: %s)\n", peak / 1024, (peak / 1024 < 64 ? "met" : "MISSED")
    if (have == 1) {
        printf "ciso.py (one run)          %9.1f ms  %8.1f MiB/s  %.1f MiB (%.1f%%)\n", p / 1e6, isz / 1048576 / (p / 1e9), psz / 1048576, 100 * psz / isz
        printf "RATIO CSO time / ciso.py time: %.3f (goal <= 0.25: %s)\n", s / p, (s / p <= 0.25 ? "met" : "MISSED")
        printf "RATIO CSO size / ciso.py size: %.5f (goal <= 1.001: %s)\n", ssz / psz, (ssz / psz <= 1.001 ? "met" : "MISSED")
        printf "RATIO CCI time / ciso.py time: %.3f (goal <= 0.25: %s)\n", c / p, (c / p <= 0.25 ? "met" : "MISSED")
        printf "RATIO CCI size / ciso.py size: %.5f (goal <= 1.001: %s)\n", csz / psz, (csz / psz <= 1.001 ? "met" : "MISSED")
    }
    printf "extract: plain %.1f ms, CSO %.1f ms, CCI %.1f ms\n", xi / 1e6, xs / 1e6, xc / 1e6
    printf "RATIO CSO extract time / plain: %.3f (goal <= 1.2: %s)\n", xs / xi, (xs / xi <= 1.2 ? "met" : "MISSED")
    printf "RATIO CCI extract time / plain: %.3f (goal <= 1.2: %s)\n", xc / xi, (xc / xi <= 1.2 ? "met" : "MISSED")
}'
