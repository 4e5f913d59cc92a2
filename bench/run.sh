#!/usr/bin/env bash
# Builds what the benchmark needs into ./build and runs it; options go to dorbench
# (bench/run.sh --help lists them). The table is printed on stdout, progress on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build --target dorbench
exec build/bin/dorbench "$@"
