#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with, and
# the npm packages of package.json (the pages' fonts, the page tests' browser
# driver) into node_modules. Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libsodium-dev libsecret-1-dev libglib2.0-dev
  libcurl4-openssl-dev libarchive-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-dev libnotify-dev libx11-dev libwayland-dev
  xvfb xauth dbus dbus-x11 gnome-keyring lsof
  python3 openssl minisign
  nodejs chromium
  afl++
)

# Debian's npm, unless the installed Node.js brings its own (some builds of
# nodejs carry npm and conflict with Debian's package).
if ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages, again only when package-lock.json changed since the last
# install.
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: installing the npm packages"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
