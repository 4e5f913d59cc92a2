#!/usr/bin/env bash
# Installs what is missing, builds, and starts dorvek on the demo home (build/demo-home).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
HOME_DIR=build/demo-home
mkdir -p "$HOME_DIR"
[ -f "$HOME_DIR/ZELK.INI" ] || cp demo/ZELK.INI "$HOME_DIR/ZELK.INI"
exec build/bin/dorvek --headless --home "$HOME_DIR" "$@"
