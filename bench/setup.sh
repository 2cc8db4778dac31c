#!/usr/bin/env bash
# Installs the Debian packages of the benchmarks' peer programs: surf, and
# pywebview with its GTK backend (named here, so that apt does not take the
# Qt one). The shell and its tests do not need them.
set -euo pipefail

packages=(
  surf
  python3-webview gir1.2-webkit2-4.0 gir1.2-gtk-3.0 python3-gi python3-gi-cairo
)

installed=$(dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -c "install ok installed" || true)
[ "$installed" -eq "${#packages[@]}" ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
