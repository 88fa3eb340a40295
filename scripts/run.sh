#!/usr/bin/env bash
# Sets up the machine, builds the tool and runs it with the given arguments in the
# current directory. Without arguments it shows the tool at work against the bundled
# vCenter simulator: an install, then an uninstall.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" >/dev/null
if (($# == 0)) && [[ -x "$root/scripts/demo.sh" ]]; then
  exec "$root/scripts/demo.sh"
fi
exec "$root/build/vcenter-brivane" "$@"
