#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (unit, end to end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)"
# End-to-end tests mostly wait on timers and peers, so run more of them than there are cores.
ctest --test-dir "$root/build" --output-on-failure --timeout 900 -j"$(( $(nproc) * 3 ))" "$@"
