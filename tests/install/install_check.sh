#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh DESTDIR and checks what arrived: the file list, that
# the programs run from there, the desktop entry, the MIME package and what it makes of
# files, the icons, the man pages, the completion for bash and zsh, the uninstall and
# the two .debs.
# usage: install_check.sh BUILD_DIR GUI(ON|OFF) VERSION FIXTURE
set -uo pipefail
build=$(cd "$1" && pwd) gui=$2 version=$3 fixture=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/root
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
usr=$dest/usr

# The exact list: nothing missing, nothing stray (a test program, a build folder).
# want_cli is the zivu package, want_window the zivu-vexlo one.
want_cli=(
  bin/zivu
  share/bash-completion/completions/zivu
  share/doc/zivu/changelog.gz
  share/doc/zivu/copyright
  share/man/man1/zivu.1.gz
  share/mime/packages/zivu-vexlo.xml
  share/zsh/vendor-completions/_zivu
)
want_window=()
sizes=(16 24 32 48 64 128 256)
if [ "$gui" = ON ]; then
  want_window+=(
    bin/zivu-vexlo
    share/applications/zivu-vexlo.desktop
    share/doc/zivu-vexlo/changelog.gz
    share/doc/zivu-vexlo/copyright
    share/icons/hicolor/scalable/apps/zivu-vexlo.svg
    share/man/man1/zivu-vexlo.1.gz
    share/metainfo/org.zivu_vexlo.zivu_vexlo.metainfo.xml
  )
  for s in "${sizes[@]}"; do want_window+=("share/icons/hicolor/${s}x${s}/apps/zivu-vexlo.png"); done
fi
want=("${want_cli[@]}" "${want_window[@]}")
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

# Man pages: gzipped without a name or time in the header (FLG and MTIME zero), so two
# builds give the same bytes; groff's warnings and man's own.
for page in "$usr"/share/man/man1/*.1.gz; do
  header=$(head -c 8 "$page" | od -An -tx1 | tr -d ' \n')
  [ "${header:0:6}" = 1f8b08 ] || fail "${page##*/} is not gzipped"
  [ "${header:6:10}" = 0000000000 ] || fail "${page##*/} has a name or time in its gzip header: $header"
  out=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed on ${page##*/}"
  [ -z "$out" ] || fail "groff warns on ${page##*/}: $out"
  if command -v man >/dev/null; then
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "man warns on ${page##*/}: $out"
  fi
  zcat "$page" | grep -q "^\.TH .*\"[a-z-]* $version\"" || fail "${page##*/} does not carry version $version"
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

# The MIME package in a database of its own beside the system's, and the type a file
# manager (GLib, as xdg-mime asks it) then gives each kind of file.
mime=$work/mime
mkdir -p "$mime/packages"
cp "$usr/share/mime/packages/zivu-vexlo.xml" "$mime/packages/"
XDG_DATA_HOME=$work XDG_DATA_DIRS=$work:/usr/share update-mime-database "$mime" >"$work/mime.log" 2>&1 || fail "update-mime-database: $(cat "$work/mime.log")"
[ -s "$work/mime.log" ] && fail "update-mime-database warns: $(cat "$work/mime.log")"
for glob in application/x-xbox-iso:\*.xiso application/x-xbox-cci:\*.cci; do
  grep -qxF "$glob" "$mime/globs" || fail "no glob $glob"
done
grep -q 'MICROSOFT\*XBOX\*MEDIA' "$mime/magic" || fail "no magic for the Xbox volume"
grep -q 'x-xbox-cso' "$mime/types" && fail "a type of our own for CSO beside the system's application/x-compressed-iso"
if command -v gio >/dev/null; then
  files=$work/files
  mkdir -p "$files"
  cp "$fixture" "$files/game.xiso"
  cp "$fixture" "$files/game.iso"
  printf 'CCIM\0\0\0\0' >"$files/game.cci"
  { head -c 256 /dev/zero; printf 'NCSD'; head -c 508 /dev/zero; } >"$files/rom.cci"
  printf 'CISO\0\0\0\0' >"$files/game.cso"
  for pair in game.xiso:application/x-xbox-iso game.iso:application/x-cd-image \
              game.cci:application/x-xbox-cci rom.cci:application/x-nintendo-3ds-rom \
              game.cso:application/x-compressed-iso; do
    got=$(XDG_DATA_HOME=$work/none XDG_DATA_DIRS=$work:/usr/share gio info -a standard::content-type \
            "$files/${pair%%:*}" 2>&1 | sed -n 's/^ *standard::content-type: //p')
    [ "$got" = "${pair#*:}" ] || fail "${pair%%:*} is taken as '$got', not ${pair#*:}"
  done
else
  echo "note: gio missing, the types of files are not resolved"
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

  # Only Xbox types: a plain installer ISO (application/x-cd-image) is not the window's.
  types=$(sed -n 's/^MimeType=//p' "$desktop")
  [ "$types" = "application/x-xbox-iso;application/x-xbox-cci;application/x-compressed-iso;" ] ||
    fail "the entry offers MimeType=$types"
  for type in $(tr ';' ' ' <<<"$types"); do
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

# The packages hold the same files, split in two: zivu (the command line, linking Qt
# Core and Network only) and zivu-vexlo (the window, depending on zivu).
# The package version puts a tilde before a letter suffix (0.5b is 0.5~b), which sorts
# before the release.
package_version=$(sed -E 's/^([0-9]+(\.[0-9]+)*)([A-Za-z])/\1~\3/' <<<"$version")
if [ "$package_version" != "$version" ]; then
  dpkg --compare-versions "$package_version" lt "${version%%[A-Za-z]*}" ||
    fail "package version $package_version does not sort before ${version%%[A-Za-z]*}"
fi
has_dep() { [[ ", $1," == *", $2"[\ ,]* ]]; }
if command -v dpkg-deb >/dev/null && command -v cpack >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    fail "cpack: $(tail -5 "$work/cpack.log")"
  debs=$(cd "$work/pkg" && ls ./*.deb 2>/dev/null | sed 's|^\./||' | sort | tr '\n' ' ')
  want_debs="zivu_${package_version}_$(dpkg --print-architecture).deb "
  [ "$gui" = ON ] && want_debs="zivu-vexlo_${package_version}_$(dpkg --print-architecture).deb $want_debs"
  [ "$debs" = "$want_debs" ] || fail "cpack made '$debs', not '$want_debs'"
  for pkg in zivu zivu-vexlo; do
    deb=$(ls "$work"/pkg/"${pkg}"_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || continue
    if [ "$pkg" = zivu ]; then list=("${want_cli[@]}"); else list=("${want_window[@]}"); fi
    diff <(printf 'usr/%s\n' "${list[@]}" | sort) \
         <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort) ||
      fail "$pkg's files differ from the list (< wanted, > found)"
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "$deb is package $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$package_version" ] || fail "$pkg version $(dpkg-deb -f "$deb" Version)"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqt6core6 libstdc++6; do
      has_dep "$depends" "$lib" || fail "$pkg does not depend on $lib: $depends"
    done
    if [ "$pkg" = zivu ]; then
      has_dep "$depends" libqt6network6 || fail "zivu does not depend on libqt6network6: $depends"
      for lib in libqt6widgets6 libqt6gui6 libqt6keychain1 libqt6dbus6; do
        has_dep "$depends" "$lib" && fail "zivu depends on $lib, which only the window needs: $depends"
      done
    else
      for lib in libqt6widgets6 libqt6keychain1; do
        has_dep "$depends" "$lib" || fail "zivu-vexlo does not depend on $lib: $depends"
      done
      has_dep "$depends" "zivu (= $package_version)" || fail "zivu-vexlo does not depend on zivu (= $package_version): $depends"
    fi
  done
fi

# Under /usr/local zsh reads site-functions, not vendor-completions; the uninstall target
# then removes exactly what that install listed.
local_dest=$work/local
DESTDIR=$local_dest cmake --install "$build" --prefix /usr/local >"$work/install-local.log" 2>&1 ||
  fail "cmake --install --prefix /usr/local: $(tail -5 "$work/install-local.log")"
want_local=()
for f in "${want[@]}"; do want_local+=("${f/zsh\/vendor-completions/zsh\/site-functions}"); done
diff <(printf '%s\n' "${want_local[@]}" | sort) <(cd "$local_dest/usr/local" && find . -type f | sed 's|^\./||' | sort) ||
  fail "files installed under /usr/local differ from the list (< wanted, > found)"
touch "$local_dest/usr/local/bin/users-own-file"
DESTDIR=$local_dest cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 ||
  fail "uninstall: $(tail -5 "$work/uninstall.log")"
left=$(cd "$local_dest" && find . \( -type f -o -type l \) | sed 's|^\./||')
[ "$left" = usr/local/bin/users-own-file ] || fail "after uninstall these are left (only the user's own file should be):
$left"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install into a fresh prefix: all checks passed"
