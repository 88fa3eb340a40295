#!/usr/bin/env bash
# Sets up the machine, builds the tool and runs it with the given arguments in the
# current directory. Without arguments it shows the tool at work against the bundled
# vCenter simulator: an install, then an uninstall.
# Only what the tool and the demo need is installed and built; scripts/test.sh adds the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" tool
targets=(vcenter-brivane)
if (($# == 0)); then
  targets+=(vcenter-brivane-fast vcenter_simulator)
fi
# Release (-O2, as Debian builds its packages), as scripts/test.sh builds it.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DBRIVANE_DEMO=ON >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
if (($# == 0)); then
  exec "$root/scripts/demo.sh"
fi
exec "$root/build/vcenter-brivane" "$@"
