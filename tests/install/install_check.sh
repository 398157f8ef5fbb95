#!/usr/bin/env bash
# Installs the build into a fresh DESTDIR and checks what arrived: the file list, that
# the programs run from there, the desktop entry, the MIME package, the icons, the man
# pages, the bash completion and the .deb.
# usage: install_check.sh BUILD_DIR GUI(ON|OFF) VERSION FIXTURE
set -uo pipefail
build=$1 gui=$2 version=$3 fixture=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/root
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
usr=$dest/usr

# The exact list: nothing missing, nothing stray (a test program, a build folder).
want=(
  bin/zivu
  share/bash-completion/completions/zivu
  share/man/man1/zivu.1
  share/zsh/vendor-completions/_zivu
)
sizes=(16 24 32 48 64 128 256)
if [ "$gui" = ON ]; then
  want+=(
    bin/zivu-vexlo
    share/applications/zivu-vexlo.desktop
    share/icons/hicolor/scalable/apps/zivu-vexlo.svg
    share/man/man1/zivu-vexlo.1
    share/mime/packages/zivu-vexlo.xml
  )
  for s in "${sizes[@]}"; do want+=("share/icons/hicolor/${s}x${s}/apps/zivu-vexlo.png"); done
fi
diff <(printf '%s\n' "${want[@]}" | sort) <(cd "$usr" && find . -type f | sed 's|^\./||' | sort) ||
  fail "installed files differ from the list (< wanted, > found)"

# The programs run from the install, as a user with a fresh home.
home=$work/home
mkdir -p "$home"
run() { env -i PATH=/usr/bin:/bin HOME="$home" "$@"; }
got=$(run "$usr/bin/zivu" --version) || fail "zivu --version exited $?"
[ "$got" = "zivu $version" ] || fail "zivu --version printed '$got'"
run "$usr/bin/zivu" info "$fixture" >"$work/info.txt" 2>&1 || fail "installed zivu info: $(cat "$work/info.txt")"
if [ "$gui" = ON ]; then
  got=$(run "$usr/bin/zivu-vexlo" --version) || fail "zivu-vexlo --version exited $?"
  [ "$got" = "zivu-vexlo $version" ] || fail "zivu-vexlo --version printed '$got'"
fi

# Man pages: groff's warnings and man's own.
for page in "$usr"/share/man/man1/*.1; do
  out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed on ${page##*/}"
  [ -z "$out" ] || fail "groff warns on ${page##*/}: $out"
  if command -v man >/dev/null; then
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "man warns on ${page##*/}: $out"
  fi
  grep -q "^\.TH .*\"[a-z-]* $version\"" "$page" || fail "${page##*/} does not carry version $version"
done

# bash completion: commands, one command's options, folders after -C.
out=$(bash -c '
  shopt -s extglob
  source "$1"
  complete_for() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _zivu; printf "%s\n" "${COMPREPLY[@]}"; }
  echo "[$(complete_for zivu up)]"
  echo "[$(complete_for zivu upload --pa | tr "\n" " ")]"
  cd "$2" && mkdir -p sub.d && touch a.iso b.txt
  echo "[$(complete_for zivu extract -C su)]"
  echo "[$(complete_for zivu info "" | sort | tr "\n" " ")]"
' _ "$usr/share/bash-completion/completions/zivu" "$work" 2>&1)
want_out='[upload]
[--partition --passive --password-stdin ]
[sub.d]
[a.iso home root sub.d ]'
[ "$out" = "$want_out" ] || fail "bash completion gave:
$out"
if command -v zsh >/dev/null; then
  zsh -n "$usr/share/zsh/vendor-completions/_zivu" || fail "zsh completion does not parse"
  out=$(timeout 20 zsh -f "$(dirname "$0")/zsh_complete.zsh" "$usr/share/zsh/vendor-completions" "$work" 2>&1 | tr -d '\r')
  for opt in --host --password-stdin --game-dir --no-console-check; do
    grep -q -- "^$opt " <<<"$out" || fail "zsh completion does not offer $opt:
$out"
  done
  if grep -q "_arguments:" <<<"$out"; then fail "zsh completion errs: $(grep _arguments: <<<"$out" | head -1)"; fi
fi

if [ "$gui" = ON ]; then
  desktop=$usr/share/applications/zivu-vexlo.desktop
  if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate failed: $out"
    [ -z "$out" ] || fail "desktop-file-validate: $out"
  else
    echo "note: desktop-file-validate not installed, the entry is not validated"
  fi
  exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [ -x "$usr/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  [ -f "$usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon has no file"

  # Every type the entry offers is known: ours from the package, the rest from the system's.
  mime=$work/mime
  mkdir -p "$mime/packages"
  cp "$usr/share/mime/packages/zivu-vexlo.xml" "$mime/packages/"
  XDG_DATA_HOME=$work XDG_DATA_DIRS=$work:/usr/share update-mime-database "$mime" >"$work/mime.log" 2>&1 || fail "update-mime-database: $(cat "$work/mime.log")"
  [ -s "$work/mime.log" ] && fail "update-mime-database warns: $(cat "$work/mime.log")"
  for glob in application/x-xbox-iso:\*.xiso application/x-xbox-cci:\*.cci application/x-xbox-cso:\*.cso; do
    grep -qxF "$glob" "$mime/globs" || fail "no glob $glob"
  done
  grep -q 'MICROSOFT\*XBOX\*MEDIA' "$mime/magic" || fail "no magic for the Xbox volume"
  for type in $(sed -n 's/^MimeType=//p' "$desktop" | tr ';' ' '); do
    grep -qxF "$type" "$mime/types" || [ -f "/usr/share/mime/${type}.xml" ] || fail "unknown MIME type $type"
  done

  # Each PNG is square at its folder's size (width and height from the IHDR chunk).
  for s in "${sizes[@]}"; do
    png=$usr/share/icons/hicolor/${s}x${s}/apps/zivu-vexlo.png
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || { fail "$png is not a PNG"; continue; }
    dims=$(od -An -j16 -N8 -tu1 "$png" | awk '{print $3*256+$4, $7*256+$8}')
    [ "$dims" = "$s $s" ] || fail "${s}x${s} icon is $dims"
  done

  # The SVG is drawn by hand after the code that draws the PNGs: the two must stay alike.
  compare=/usr/bin/compare
  if command -v rsvg-convert >/dev/null && [ -x "$compare" ]; then
    rsvg-convert -w 256 -h 256 "$usr/share/icons/hicolor/scalable/apps/zivu-vexlo.svg" -o "$work/svg.png" ||
      fail "rsvg-convert cannot draw the SVG"
    rmse=$("$compare" -metric RMSE "$work/svg.png" "$usr/share/icons/hicolor/256x256/apps/zivu-vexlo.png" \
             null: 2>&1 | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p')
    awk -v d="${rmse:-1}" 'BEGIN { exit !(d < 0.03) }' ||
      fail "the SVG icon differs from the drawn one (RMSE ${rmse:-unknown})"
  else
    echo "note: rsvg-convert or ImageMagick missing, the SVG icon is not compared"
  fi
fi

# The package holds the same files, and depends on the libraries the programs link.
if command -v dpkg-deb >/dev/null && command -v cpack >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    fail "cpack: $(tail -5 "$work/cpack.log")"
  deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -1)
  if [ -n "$deb" ]; then
    diff <(printf 'usr/%s\n' "${want[@]}" | sort) \
         <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort) ||
      fail "the package's files differ from the list (< wanted, > found)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqt6core6 libqt6network6 libstdc++6; do
      [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "package does not depend on $lib: $depends"
    done
    if [ "$gui" = ON ]; then
      for lib in libqt6widgets6 libqt6keychain1; do
        [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "package does not depend on $lib: $depends"
      done
    fi
  else
    fail "cpack made no .deb"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install into a fresh prefix: all checks passed"
