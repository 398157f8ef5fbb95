#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that are missing: what the programs need to build and run,
# and with --tests also what the test suite needs (the test runner, servers, keyring,
# sanitizer and fuzzer toolchain, screen and image tools, the packaging checkers).
#   scripts/install-deps.sh [--tests]
set -euo pipefail

tests=0
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

# Building and running zivu and zivu-vexlo (build-essential brings dpkg-dev for cpack's .deb).
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev qtkeychain-qt6-dev
  liblz4-dev
  libfuse3-dev fuse3
  fonts-dejavu-core
)
# Only the tests: GoogleTest, clang for the fuzzer, pyftpdlib as the console, a secret
# store in a private session, a screen for its prompt, screenshots, the checks of what
# an install puts in place (desktop entry, MIME types as GLib resolves them, man pages,
# completion), and the checks of the .debs (lintian, appstreamcli).
test_packages=(
  googletest libgtest-dev
  clang libclang-rt-14-dev
  python3-pyftpdlib python3-lz4 curl
  dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb x11-apps x11-utils imagemagick fonts-dejavu-extra openbox
  desktop-file-utils shared-mime-info libglib2.0-bin groff-base man-db zsh librsvg2-bin
  lintian appstream
)
[ "$tests" = 1 ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
