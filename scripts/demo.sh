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

user="administrator@vsphere.local"
password="Demo-Pass-2024!"
version="2.4.1"
keystore="Demo-Keystore-1"
who=demo
# shellcheck source=../scripts/simulator.sh
source "$root/scripts/simulator.sh"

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
