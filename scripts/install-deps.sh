#!/usr/bin/env bash
# Installs the Debian packages the build, the window and the tests need; only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev qtkeychain-qt6-dev
  googletest libgtest-dev
  liblz4-dev
  clang libclang-rt-14-dev
  python3-pyftpdlib curl
  dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb x11-apps imagemagick fonts-dejavu-core fonts-dejavu-extra
  desktop-file-utils shared-mime-info groff-base man-db zsh dpkg-dev librsvg2-bin
)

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
