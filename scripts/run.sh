#!/usr/bin/env bash
# Installs what is missing, builds dorvek and devsim into ./build, and runs the demo:
# devsim echoes on 127.0.0.1 (ports of demo/ZELK.INI), dorvek maps them to serial ports under
# build/demo-home/ports. Ctrl-C stops both. `--server` first runs the server-mode demo (dorvek
# listens, devsim connects in), `--udp` the UDP-mode demo; other options go to dorvek.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build --target dorvek devsim
exec bash scripts/demo.sh build "$@"
