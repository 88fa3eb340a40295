#!/usr/bin/env bash
# Shows the tool at work: starts the bundled vCenter simulator (with the download site beside
# it) in a private network namespace, then runs an install and an uninstall against it.
# Run as root, after a build (scripts/run.sh does both).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  exec "$root/tests/netns_run.sh" "$0" "$@"
fi

build="${BRIVANE_BUILD_DIR:-$root/build}"
tool="$build/vcenter-brivane-fast"
vcsim="$build/vcsim"
for bin in "$tool" "$vcsim"; do
  [[ -x "$bin" ]] || { echo "demo: $bin is missing; build first (scripts/run.sh)" >&2; exit 1; }
done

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
password="Demo-Pass-2024!"
version="2.4.1"

# A certificate authority of this run, and the certificates of vCenter and the download site.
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
[[ -f "$work/ready.json" ]] || { echo "demo: the simulator did not start" >&2; exit 1; }
control="$(sed -E 's/.*"control":"([^"]+)".*/\1/' "$work/ready.json")"

cat >"$work/run/vmware.json" <<JSON
{
  "Username": "$user",
  "Password": "$password",
  "Uri": "vcenter.brivane.test",
  "Server": "https://downloads.brivane.example/plugin/brn/",
  "Keystore": "Demo-Keystore-1",
  "Version": "$version"
}
JSON

extensions() {
  echo "--- registered in vCenter:"
  curl -s --noproxy '*' "http://$control/extensions" | /usr/bin/python3 -c '
import json, sys
lines = ["    %s %s" % (e["Key"], e["Version"]) for e in json.load(sys.stdin)]
print("\n".join(lines) or "    (nothing)")'
  echo "--- what the restarted vSphere Client loaded:"
  curl -s --noproxy '*' "http://$control/log?since=$1" | /usr/bin/python3 -c '
import json, sys
for e in json.load(sys.stdin):
    if e["kind"] != "plugin_fetch":
        continue
    if e["result"] == "ok":
        print("    the package %s, SHA-256 %s" % (e["url"], e["sha256"]))
    elif e["result"] == "no-extension":
        print("    no plug-in (none registered)")
    else:
        print("    failed: %s %s" % (e["result"], e.get("error", "")))'
}

status=0
cd "$work/run"
for action in -install -uninstall; do
  echo
  echo "=== vcenter-brivane $action"
  since="$(curl -s --noproxy '*' "http://$control/log" |
    /usr/bin/python3 -c 'import json, sys; print(max([e["seq"] for e in json.load(sys.stdin)], default=0))')"
  SSL_CERT_FILE="$work/certs/ca.crt" "$tool" "$action" || { status=$?; echo "(exit status $status)"; }
  extensions "$since"
done
exit "$status"
