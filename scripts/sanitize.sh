#!/usr/bin/env bash
# Builds with a sanitizer and runs tests under it. Any report, from a test or from a program a
# test started (dorvek, devsim), fails the run.
#   scripts/sanitize.sh asan [ctest options]   ASan + UBSan into build-asan, the whole suite
#   scripts/sanitize.sh tsan [ctest options]   TSan into build-tsan, the threaded parts
# Reports are written to BUILD/sanitizer-reports/<kind>.<program>.<pid> and printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

kind=${1:-}
[ $# -gt 0 ] && shift
case $kind in
  asan) BUILD=build-asan SANITIZE=address,undefined LABELS=() SCALE=3 ;;
  # Not the desktop tests: the window's process runs Qt's own threads (the tray icon's D-Bus
  # connection), which TSan, not seeing inside the uninstrumented Qt, reports as races.
  tsan) BUILD=build-tsan SANITIZE=thread LABELS=(-L 'transport|vsport|net|mapping|sync|discovery|e2e|telnet|track' -LE desktop) SCALE=5 ;;
  *) echo "usage: $0 asan|tsan [ctest options]" >&2; exit 2 ;;
esac

REPORTS=$ROOT/$BUILD/sanitizer-reports
SUPP=$ROOT/cmake/sanitizers
# Set for the build too: test discovery runs the test binaries.
common="log_path=$REPORTS/$kind:log_exe_name=1:print_suppressions=0"
export ASAN_OPTIONS="$common:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$common:halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"
# All races of a run are reported; the process then exits with 66 and the report fails the run.
export TSAN_OPTIONS="$common:halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp"
# Sanitized code is slower: deadlines stretch (the tests wait for conditions, they do not time).
export ZELK_TEST_TIME_SCALE=${ZELK_TEST_TIME_SCALE:-$SCALE}

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
chmod 1777 "$REPORTS"   # children that give up root's rights report here too

show_reports() {
  local files=("$REPORTS"/*)
  [ -e "${files[0]}" ] || return 0
  echo "== ${#files[@]} sanitizer report(s) in $REPORTS ==" >&2
  for f in "${files[@]}"; do
    echo "---- $(basename "$f")" >&2
    head -n 80 "$f" >&2
  done
  return 1
}

if [ ! -f "$BUILD/build.ninja" ]; then
  # -O1 with line tables: readable reports at about half the build time of -O2 -g.
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DZELK_SANITIZE="$SANITIZE" \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1"
fi
# Only what the selected tests run: their test programs, and the programs they start.
targets=()
if ((${#LABELS[@]})) && [ -f build/CTestTestfile.cmake ]; then
  mapfile -t targets < <(ctest --test-dir build -N "${LABELS[@]}" --show-only=json-v1 | python3 -c '
import json, os, sys
tests = json.load(sys.stdin)["tests"]
print("\n".join(sorted({os.path.basename(t["command"][0]) for t in tests if t.get("command")})))')
  targets+=(dorvek devsim)
fi
if ! nice -n 10 cmake --build "$BUILD" ${targets[@]+--target "${targets[@]}"}; then
  show_reports || true
  exit 1
fi

rc=0
ctest --test-dir "$BUILD" --output-on-failure --timeout 600 -j2 "${LABELS[@]}" "$@" || rc=$?
show_reports || rc=1
exit $rc
