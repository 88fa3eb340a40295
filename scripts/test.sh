#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (unit, end to end).
# Warnings are errors here, as in the dev, sanitize and clang presets (CMakePresets.json).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" test
jobs="$(nproc)"
werror=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "${werror[@]}" >/dev/null
cmake --build "$root/build" -j"$jobs"
# The Windows program, cross-built with mingw-w64 (the libraries it links are built once per
# machine), builds beside the first test run, whose real-timing runs spend three minutes waiting;
# its output goes to a log, shown when it fails.
windows_log="$root/build/windows-build.log"
bash "$root/scripts/build-windows.sh" "$root/build-windows" >"$windows_log" 2>&1 &
windows_build=$!
trap 'kill "$windows_build" 2>/dev/null || true' EXIT
# End-to-end tests mostly wait on timers and peers, so run more of them than there are cores.
ctest --test-dir "$root/build" --output-on-failure --timeout 900 -j"$(( jobs * 3 ))" "$@"
if ! wait "$windows_build"; then
  tail -n 40 "$windows_log" >&2
  echo "the Windows build failed; its whole output is in $windows_log" >&2
  exit 1
fi
trap - EXIT
# The Windows program's tests under Wine, against the simulator of the build above.
bash "$root/scripts/test-windows.sh" "$root/build-windows" "$root/build"
# Once more under the address and undefined-behaviour sanitizers, which catch memory faults
# the tests alone would miss; the real-timing runs need not wait their 180 s twice.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DBRIVANE_SANITIZE=ON "${werror[@]}" >/dev/null
cmake --build "$root/build-sanitize" -j"$jobs"
ctest --test-dir "$root/build-sanitize" --output-on-failure --timeout 900 -j"$(( jobs * 3 ))" \
  -E '^e2e\.test_real_timings' "$@"
# The tool as a packager builds it (Release, no tests: neither GoogleTest nor Go needed), and its
# Debian package, which must hold the program and declare the libraries it loads. GCC 12 at -O3
# reports -Wrestrict inside std::string where there is no overlap (GCC bug 105329): that one
# warning stays a warning here, and the release preset makes no warning an error.
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${werror[@]}" \
  -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
cmake --build "$root/build-release" -j"$jobs"
bash "$root/scripts/check_package.sh" "$root/build-release"
# clang 19 through Ninja: another compiler's warnings, and the unit tests under its code.
cmake -S "$root" -B "$root/build-clang" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${werror[@]}" >/dev/null
cmake --build "$root/build-clang" -j"$jobs" --target vcenter-brivane unit_tests
"$root/build-clang/unit_tests" --gtest_brief=1
# Every parser's fuzz target for a short while, from its checked-in seeds (clang, libFuzzer).
bash "$root/scripts/fuzz.sh" --smoke
