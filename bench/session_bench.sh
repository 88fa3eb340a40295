#!/usr/bin/env bash
# The vCenter session benchmark: inside a private network namespace, against the bundled vCenter
# simulator, the median wall time of `vcenter-brivane -install` (the real binary) from its start
# until it prints "[Server] Wait for installation vCenter Brivane Plugin...", against VMware's
# Python SDK (pyvmomi) making the same calls: RetrieveServiceContent, Login, FindExtension, the
# extension list, RegisterExtension, then the REST session and the vsphere-ui restart. The
# extension is unregistered before every install and every Python run.
#
# Run as root after a build (scripts/setup.sh, then cmake), from anywhere:
#   bench/session_bench.sh [--runs N] [--warmup N]      # N runs, 10 by default, 1 warm-up
#   BRIVANE_BUILD_DIR=/path/to/build bench/session_bench.sh
# It prints the medians, the Python time with and without the interpreter's start and the
# imports, and both ratios tool / Python.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  exec "$root/tests/netns_run.sh" "$0" "$@"
fi

build="${BRIVANE_BUILD_DIR:-$root/build}"
tool="$build/vcenter-brivane"
vcsim="$build/vcsim"
for bin in "$tool" "$vcsim"; do
  [[ -x "$bin" ]] || { echo "session_bench: $bin is missing; build first" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyVmomi' 2>/dev/null || { echo "session_bench: needs python3-pyvmomi" >&2; exit 1; }

work="$(mktemp -d)"
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

user="administrator@vsphere.local"
password="Bench-Pass-2024!"
version="2.4.1"
PYTHONPATH="$root/tests/e2e" /usr/bin/python3 -c \
  'import sys; from harness.certs import make_certs; make_certs(sys.argv[1])' "$work/certs"
mkdir -p "$work/files" "$work/run"
head -c 65536 /dev/urandom >"$work/files/plugin_$version.zip"

"$vcsim" -listen 127.0.0.1:443 -http-listen 127.0.0.1:80 -control 127.0.0.1:0 \
  -cert "$work/certs/vcenter.crt" -key "$work/certs/vcenter.key" \
  -user "$user" -password "$password" \
  -download-listen 127.0.0.2:443 \
  -download-cert "$work/certs/download.crt" -download-key "$work/certs/download.key" \
  -files "$work/files" -index-latest "$version" \
  -ready-file "$work/ready.json" >/dev/null 2>"$work/vcsim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [[ -f "$work/ready.json" ]] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/vcsim.log" >&2; exit 1; }
  sleep 0.1
done
[[ -f "$work/ready.json" ]] || { echo "session_bench: the simulator did not start" >&2; exit 1; }
control="$(sed -E 's/.*"control":"([^"]+)".*/\1/' "$work/ready.json")"

cat >"$work/run/vmware.json" <<JSON
{
  "Username": "$user",
  "Password": "$password",
  "Uri": "vcenter.brivane.test",
  "Server": "https://downloads.brivane.example/plugin/brn/",
  "Keystore": "Bench-Keystore-1",
  "Version": "$version"
}
JSON
chmod 600 "$work/run/vmware.json"

# The package's server and thumbprint, as the tool registers them.
package_url="https://downloads.brivane.example/plugin/brn/plugin_$version.zip"
thumbprint="$(PYTHONPATH="$root/tests/e2e" /usr/bin/python3 -c \
  'import sys; from harness.certs import thumbprint_of_pem; print(thumbprint_of_pem(sys.argv[1]))' \
  "$work/certs/download.crt")"

/usr/bin/python3 "$root/bench/session_bench.py" drive --tool "$tool" --workdir "$work/run" --control "$control" \
  --host vcenter.brivane.test --user "$user" --password "$password" --ca "$work/certs/ca.crt" \
  --version "$version" --package-url "$package_url" --thumbprint "$thumbprint" "$@"
