#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (unit, end to end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)"
# End-to-end tests mostly wait on timers and peers, so run more of them than there are cores.
ctest --test-dir "$root/build" --output-on-failure --timeout 900 -j"$(( $(nproc) * 3 ))" "$@"
# Once more under the address and undefined-behaviour sanitizers, which catch memory faults
# the tests alone would miss; the real-timing runs need not wait their 180 s twice.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DBRIVANE_SANITIZE=ON >/dev/null
cmake --build "$root/build-sanitize" -j"$(nproc)"
ctest --test-dir "$root/build-sanitize" --output-on-failure --timeout 900 -j"$(( $(nproc) * 3 ))" \
  -E '^e2e\.test_real_timings' "$@"
# Every parser's fuzz target for a short while, from its checked-in seeds (clang, libFuzzer).
bash "$root/scripts/fuzz.sh" --smoke
