#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under the address and undefined-behaviour
# sanitizers, then runs each one from its checked-in seed corpus.
#   scripts/fuzz.sh [--smoke] [TARGET...]  each target for 20 s at most (the default; run by
#                                          scripts/test.sh)
#   scripts/fuzz.sh --long [TARGET...]     each target for 10 million executions (or FUZZ_RUNS)
# A crash, sanitizer report or failed property check fails the script; libFuzzer keeps the
# input as build-fuzz/artifacts/<target>/crash-* (replay: build-fuzz/fuzz_<target> FILE).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=smoke
if [[ "${1:-}" == --smoke || "${1:-}" == --long ]]; then
  mode="${1#--}"
  shift
fi
ALL_TARGETS=(conf_file soap_answer download_index url options static_file)
targets=("$@")
((${#targets[@]})) || targets=("${ALL_TARGETS[@]}")

build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="${FUZZ_CXX:-clang++-19}"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# Leaks are reported too; a report stops the run with a non-zero status. Stacks get names when
# clang's symbolizer is at hand.
symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
if [[ -n "$symbolizer" ]]; then export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$symbolizer}"; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

dictionary() {
  case "$1" in
    conf_file | download_index) echo "$root/fuzz/dict/json.dict" ;;
    *) echo "$root/fuzz/dict/$1.dict" ;;
  esac
}

# One target: the checked-in seeds are only read; what the run finds goes to a scratch corpus
# under the build directory, kept between long runs so they build on each other.
run_target() {
  local target="$1" log="$build/logs/$1.log"
  shift
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
  local status=0
  "$build/fuzz_$target" -dict="$(dictionary "$target")" -artifact_prefix="$build/artifacts/$target/" \
    -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@" \
    "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if ((status != 0)); then
    echo "fuzz_$target: FAILED after ${runs:-?} executions (status $status); log $log:" >&2
    grep -a -E 'ERROR|runtime error|check failed|^  |^    #[0-9] |SUMMARY|Test unit written' "$log" | head -40 >&2 ||
      tail -40 "$log" >&2
    return 1
  fi
  echo "fuzz_$target: ${runs:-?} executions, no finding"
}

if [[ "$mode" == smoke ]]; then
  # Bounded by time as well as by count, so that the whole smoke stays within a few minutes.
  limits=(-runs="${FUZZ_RUNS:-1000000}" -max_total_time="${FUZZ_SECONDS:-20}")
else
  limits=(-runs="${FUZZ_RUNS:-10000000}")
fi
# Two targets at a time (one per core of a small machine), the next starting as one ends.
failed=0
start=$SECONDS
running=0
for t in "${targets[@]}"; do
  if ((running == 2)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$t" "${limits[@]}" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
echo "fuzzing ($mode) took $((SECONDS - start)) s"
exit "$failed"
