#!/usr/bin/env bash
# The start-up benchmark: the median wall time of a program that exits at once on a rejected
# option (vcenter-brivane -bogus, exit status 2), against /bin/true, over N runs each, taken
# in turn so that both see the same machine. Shows what loading and starting the program costs
# before it does any work.
#
#   bench/startup_bench.sh [--runs N] PROGRAM...    # 200 runs by default
#   bench/startup_bench.sh build/vcenter-brivane build-static-x86_64/vcenter-brivane
set -euo pipefail
runs=200
if [[ "${1:-}" == --runs ]]; then
  runs="$2"
  shift 2
fi
(($# > 0)) || { echo "usage: $0 [--runs N] PROGRAM..." >&2; exit 2; }
exec /usr/bin/python3 - "$runs" "$@" <<'PYTHON'
import os, statistics, subprocess, sys, time
runs, programs = int(sys.argv[1]), sys.argv[2:]
commands = [["/bin/true"]] + [[os.path.abspath(p), "-bogus"] for p in programs]
times = {tuple(c): [] for c in commands}
for _ in range(runs):
    for command in commands:
        started = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[tuple(command)].append(time.perf_counter() - started)
for command in commands:
    size = os.path.getsize(command[0])
    print(f"{statistics.median(times[tuple(command)]) * 1000:7.2f} ms  {' '.join(command)}  ({size / 1e6:.1f} MB)")
PYTHON
