#!/usr/bin/env bash
# The wait after a change, timed on a realistic timeline: inside a private network namespace,
# against the bundled vCenter simulator, the real binary's `-install` with its real timings
# (180 s settle, 10 s pauses), and the time from vCenter's answer to the restart (or, with
# -no-restart, to the registration) until the plug-in took its settings, or until the run ended.
#
#   restart      vsphere-ui STOPPED after 5 s, STARTING after 30 s, STARTED 200 s after the
#                restart; the plug-in deployed 15 s after that
#   no-restart   vCenter 7.0.3: the plug-in deployed 20 s after the registration; -no-restart
#
# Run as root after a build (scripts/setup.sh bench, then cmake), from anywhere; each run takes
# minutes, so run the scenarios side by side:
#   bench/restart_timeline.sh [--scenario restart|no-restart] [--runs N] [--tool PATH]
#   BRIVANE_BUILD_DIR=/path/to/build bench/restart_timeline.sh
# --tool times another binary (an earlier version, say) on the same timeline. It prints each
# run's figure and outcome, then the median.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  exec "$root/tests/netns_run.sh" "$0" "$@"
fi

build="${BRIVANE_BUILD_DIR:-$root/build}"
tool="$build/vcenter-brivane"
vcsim="$build/vcsim"
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
for bin in "$tool" "$vcsim"; do
  [[ -x "$bin" ]] || { echo "restart_timeline: $bin is missing; build first" >&2; exit 1; }
done

user="administrator@vsphere.local"
password="Bench-Pass-2024!"
version="2.4.1"
keystore="Bench-Keystore-1"
who=restart_timeline
# shellcheck source=../scripts/simulator.sh
source "$root/scripts/simulator.sh"

/usr/bin/python3 "$root/bench/restart_timeline.py" --tool "$tool" --workdir "$work/run" --control "$control" \
  --ca "$work/certs/ca.crt" "${args[@]}"
