#!/usr/bin/env bash
# Builds one fuzz target with libFuzzer (clang, ASan + UBSan) into build-fuzz and runs it.
#   scripts/fuzz.sh TARGET SECONDS [-merge] [libFuzzer options...]
# TARGET: inistore, language, cmdline, vspline, synreply, comport, telnet. The run starts from fuzz/corpus/TARGET and keeps
# what it finds in build-fuzz/work/TARGET; -merge then adds the inputs that reach new code to
# fuzz/corpus/TARGET (commit them). Crashes are written to fuzz/crashes/TARGET/ (not committed):
# replay one with build-fuzz/fuzz/fuzz_TARGET FILE, fix, and add it to the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ $# -lt 2 ] || [ ! -f "fuzz/${1}_fuzz.cpp" ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET SECONDS [-merge] [libFuzzer options...]" >&2
  echo "targets: $(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz.cpp//' | tr '\n' ' ')" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
merge=0
if [ "${1:-}" = -merge ]; then merge=1; shift; fi

BUILD=build-fuzz
if [ ! -f "$BUILD/build.ninja" ]; then
  CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELK_FUZZ=ON -DZELK_SANITIZE=address,undefined -DBUILD_TESTING=OFF
fi
nice -n 10 cmake --build "$BUILD" --target "fuzz_$target"

corpus=$ROOT/fuzz/corpus/$target
work=$ROOT/$BUILD/work/$target
crashes=$ROOT/fuzz/crashes/$target
mkdir -p "$work" "$crashes"
dict=()
[ -f "fuzz/dict/$target.dict" ] && dict=("-dict=$ROOT/fuzz/dict/$target.dict")

SUPP=$ROOT/cmake/sanitizers
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"

# The target's scratch files, on a memory file system when there is one; gone after a crash too.
shm=/dev/shm; [ -d $shm ] || shm=${TMPDIR:-/tmp}
export ZELK_FUZZ_SCRATCH=$(mktemp -d "$shm/zelkfuzz-run-XXXXXX")
trap 'rm -rf "$ZELK_FUZZ_SCRATCH"' EXIT

# New inputs land in the first folder (work); the committed corpus is only read.
rc=0
nice -n 10 "$BUILD/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$crashes/" "${dict[@]}" "$@" "$work" "$corpus" || rc=$?

if [ $merge = 1 ]; then
  "$BUILD/fuzz/fuzz_$target" -merge=1 "${dict[@]}" "$corpus" "$work"
fi
exit $rc
