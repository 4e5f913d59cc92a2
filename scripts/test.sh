#!/usr/bin/env bash
# Installs what is missing, then runs the test suite in three stages and prints the wall time
# of each:
#   normal  build into ./build, every CTest test (fuzz corpora replayed too, the .deb made and
#           checked: label package)
#   asan    the whole suite under AddressSanitizer + UBSan (build-asan), but for the package
#   tsan    the threaded parts (transport, vsport, net, mapping, sync, discovery, telnet, e2e with dorvek and devsim;
#           not the desktop tests, whose Qt threads TSan cannot see into)
#           under ThreadSanitizer (build-tsan)
# Any failed test or sanitizer report fails the run; a failed stage does not stop the others.
#   scripts/test.sh [STAGE...]      default: normal asan tsan
set -uo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
((${#stages[@]})) || stages=(normal asan tsan)
for s in "${stages[@]}"; do
  case $s in normal|asan|tsan) ;; *) echo "usage: $0 [normal|asan|tsan]..." >&2; exit 2 ;; esac
done

bash scripts/deps.sh || exit 1

run_stage() {
  case $1 in
    normal) bash scripts/build.sh && (cd build && ctest --output-on-failure --timeout 300 -j2) ;;
    asan|tsan) bash scripts/sanitize.sh "$1" ;;
  esac
}

summary=() failed=0
for s in "${stages[@]}"; do
  echo "=== stage $s ===" >&2
  start=$SECONDS
  if run_stage "$s"; then result=passed; else result=FAILED failed=1; fi
  t=$((SECONDS - start))
  summary+=("$(printf '%-7s %-7s %3dm%02ds' "$s" "$result" $((t / 60)) $((t % 60)))")
done
echo "=== summary ===" >&2
printf '%s\n' "${summary[@]}" >&2
exit $failed
