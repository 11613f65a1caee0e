#!/usr/bin/env bash
# The C++ libraries the virtual SDK builds with (Debian package names), and any further
# packages named as arguments (CI adds the browser that opens the main job's view.html).
set -euo pipefail
packages=(libeigen3-dev libpng-dev nlohmann-json3-dev libembree-dev libhwy-dev doctest-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing ${missing[*]} ..."
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "PyOndo needs these system packages: ${missing[*]}" >&2
  echo "Install them as root, for example: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
