#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev glib-networking
  libsodium-dev libbrotli-dev libpng-dev libarchive-dev
  nlohmann-json3-dev libgtest-dev libbenchmark-dev
  # tests: display, window manager, input, signatures, TLS, servers
  xvfb xauth openbox wmctrl xdotool x11-utils minisign openssl python3
  dbus-x11 ca-certificates
  # tests under a headless Wayland compositor
  weston
  # installing: registering the URL scheme handler; building (file, for its
  # dependencies) and checking the Debian package
  xdg-utils desktop-file-utils file lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
