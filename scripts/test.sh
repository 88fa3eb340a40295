#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (unit, end to end).
# Warnings are errors here, as in the dev, sanitize and clang presets (CMakePresets.json).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Each stage's end and the time since the start, on standard error: where a slow run spent its time.
stage() { echo "== test.sh: $1 done at $SECONDS s" >&2; }
bash "$root/scripts/setup.sh" test
stage "set-up"
jobs="$(nproc)"
werror=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
# Release (-O2, as Debian builds its packages), without the debug information that only slows
# the builds down here (the sanitizer build keeps it, for its reports).
optimised=(-DCMAKE_BUILD_TYPE=Release)
cmake -S "$root" -B "$root/build" "${optimised[@]}" -DBUILD_TESTING=ON "${werror[@]}" >/dev/null
cmake --build "$root/build" -j"$jobs"
stage "main build"
# The release (scripts/release.sh: the Windows program cross-built with mingw-w64, the static
# Linux programs for x86-64 and arm64, their archives and packages; the libraries they link are
# built once per machine) builds beside everything else: the end-to-end tests spend minutes
# waiting on timers and peers, and the other builds' configure steps and links use one core.
# Niced, so the tests keep the processor they need; its output goes to a log, shown when it fails.
release_log="$root/build/release.log"
nice -n 10 bash "$root/scripts/release.sh" --test-programs >"$release_log" 2>&1 &
release_build=$!
trap 'kill "$release_build" 2>/dev/null || true' EXIT
# End-to-end tests mostly wait on timers and peers, so run more of them than there are cores.
ctest --test-dir "$root/build" --output-on-failure --timeout 900 -j"$(( jobs * 3 ))" "$@"
stage "tests"
# Once more under the address and undefined-behaviour sanitizers, which catch memory faults
# the tests alone would miss; the real-timing runs need not wait their 180 s twice.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DBRIVANE_SANITIZE=ON "${werror[@]}" >/dev/null
cmake --build "$root/build-sanitize" -j"$jobs"
stage "sanitizer build"
ctest --test-dir "$root/build-sanitize" --output-on-failure --timeout 900 -j"$(( jobs * 3 ))" \
  -E '^e2e\.test_real_timings' "$@"
stage "sanitizer tests"
# clang 19 through Ninja: another compiler's warnings, and the unit tests under its code.
cmake -S "$root" -B "$root/build-clang" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 "${optimised[@]}" \
  "${werror[@]}" >/dev/null
cmake --build "$root/build-clang" -j"$jobs" --target vcenter-brivane unit_tests
"$root/build-clang/unit_tests" --gtest_brief=1
stage "clang build and unit tests"
# Every parser's fuzz target for a short while, from its checked-in seeds (clang, libFuzzer).
bash "$root/scripts/fuzz.sh" --smoke
stage "fuzz smoke"
if ! wait "$release_build"; then
  tail -n 40 "$release_log" >&2
  echo "the release build failed; its whole output is in $release_log" >&2
  exit 1
fi
trap - EXIT
stage "release build"
# What a user downloads: the checksums, the archives' contents, the packages' dependencies, and
# the .rpm installed into an empty root.
bash "$root/scripts/check_release.sh" "$root/dist"
stage "release check"
# The static programs in an empty root: x86-64 natively, arm64 under qemu.
bash "$root/scripts/test-static.sh" "$root/build-static-x86_64" "$root/build-static-aarch64" "$root/build"
stage "static programs"
# The Windows program's tests under Wine, against the simulator of the build above.
bash "$root/scripts/test-windows.sh" "$root/build-windows" "$root/build"
stage "Windows program"
