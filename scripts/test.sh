#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest; then the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan) and the threaded parts
# under ThreadSanitizer (build-tsan). Any failure or sanitizer report fails the command.
# ZELK_SANITIZERS=0 skips the two sanitizer runs (a quick local check); ctest options given
# here go to the plain run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
rc=0
(cd build && ctest --output-on-failure --timeout 300 -j2 "$@") || rc=1
if [ "${ZELK_SANITIZERS:-1}" != 0 ]; then
  bash scripts/sanitize.sh asan || rc=1
  bash scripts/sanitize.sh tsan || rc=1
fi
exit $rc
