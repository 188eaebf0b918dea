#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts private PulseAudio, X and D-Bus
# services, runs CTest, stops the services.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh --no-build
# ccache hits survive a fresh clone in another folder: paths are taken relative to the clone.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build build

services=$(mktemp -d /tmp/quorvane-services-XXXXXX)
trap '"$root/scripts/services.sh" stop "$services"; rm -rf "$services"' EXIT
eval "$(scripts/services.sh start "$services")"

cd build
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
