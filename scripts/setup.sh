#!/usr/bin/env bash
# Installs the Debian packages that the shell and its tests need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcurl4-openssl-dev libsecret-1-dev
  nlohmann-json3-dev libicu-dev brotli libbrotli-dev
  googletest libgtest-dev
  xvfb xauth openbox dbus dbus-x11 gnome-keyring libsecret-tools openssl nodejs
  iproute2 util-linux x11-utils xdotool python3 curl ca-certificates libglib2.0-bin
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
