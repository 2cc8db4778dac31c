#!/usr/bin/env bash
# Installs the Debian packages of the named groups (all three when none is named):
#
#   run    what the built shell uses when it runs: its libraries, the speech
#          program (spd-say), the desktop's opener (xdg-open), the CA
#          certificates, and a Secret Service when the desktop has none
#   build  the compiler, build tools and development files
#   test   what the test suites, the sanitizer builds and the fuzz targets use
#          (speech-dispatcher too: one test speaks through the machine's own)
#
#   scripts/setup.sh run build     (scripts/run.sh)
#   scripts/setup.sh build test    (scripts/test.sh)
#
# Installs through apt-get, with sudo when not run as root; does nothing when
# every package is already there.
set -euo pipefail

run_packages=(
  libgtk-3-0 libwebkit2gtk-4.1-0 libsoup-3.0-0 libsecret-1-0 libcurl4 libbrotli1 libicu72
  speech-dispatcher speech-dispatcher-espeak-ng xdg-utils ca-certificates
)
build_packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcurl4-openssl-dev libsecret-1-dev
  nlohmann-json3-dev libicu-dev brotli libbrotli-dev
)
test_packages=(
  googletest libgtest-dev
  xvfb xauth openbox dbus dbus-x11 gnome-keyring libsecret-tools openssl nodejs
  iproute2 util-linux x11-utils xdotool python3 curl ca-certificates libglib2.0-bin
  clang-19 libclang-rt-19-dev
  speech-dispatcher
)

# The shared sign-in keeps its record in the desktop's Secret Service. A
# desktop that offers one (GNOME's keyring, KDE's wallet, KeePassXC) keeps
# it; otherwise GNOME's keyring provides it.
has_secret_service() {
  grep -qsx 'Name=org.freedesktop.secrets' /usr/share/dbus-1/services/*.service && return 0
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gdbus >/dev/null &&
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(run build test)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    run)
      packages+=("${run_packages[@]}")
      has_secret_service || packages+=(gnome-keyring)
      ;;
    build) packages+=("${build_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    *) echo "usage: scripts/setup.sh [run|build|test]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# One name once, in the order given.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
# Through env: sudo would drop the variable from its own environment.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
