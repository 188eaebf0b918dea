#!/usr/bin/env bash
# Installs every package Quorvane needs to build, run and test, then builds it.
# Usage: scripts/setup.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3 nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libicu-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libpulse-dev libwebkit2gtk-4.1-dev libgtk-3-dev libkeybinder-3.0-dev libnotify-dev
  libminizip-dev zlib1g-dev libbz2-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-onnx python3-numpy

  pulseaudio pulseaudio-utils xvfb xauth dbus dbus-x11 espeak-ng sox ffmpeg
  qpdf poppler-utils libxml2-utils unzip webkit2gtk-driver curl openssl chromium
  xdotool dunst python3-gi gir1.2-gtk-3.0
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm come from Debian unless the machine already has them.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages (exact versions in package.json / package-lock.json), no install scripts.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi

if [ "${1:-}" != "--no-build" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  cmake --build build
fi
