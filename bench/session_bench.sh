#!/usr/bin/env bash
# The vCenter session benchmark: inside a private network namespace, against the bundled vCenter
# simulator, the median wall time of `vcenter-brivane -install` (the real binary) from its start
# until it prints "[Server] Wait for installation vCenter Brivane Plugin...", against VMware's
# Python SDK (pyvmomi) making the same calls: RetrieveServiceContent, Login, FindExtension, the
# extension list, RegisterExtension, then the REST session and the vsphere-ui restart. The
# extension is unregistered before every install and every Python run.
#
# Both sides trust the system's CA store as users have it, the tool without a caFile and without
# SSL_CERT_FILE, Python with ssl.create_default_context(): a start-up that reads the store costs
# what it costs there. The test CA joins the store inside the benchmark's own mount namespace only:
# a copy of /etc/ssl/certs with the CA added (its file and hash link, and in the bundle) is mounted
# over the folder there, and nothing of the host's changes.
#
# Run as root after a build (scripts/setup.sh bench, then cmake), from anywhere:
#   bench/session_bench.sh [--runs N] [--warmup N]      # N runs, 10 by default, 1 warm-up
#   BRIVANE_BUILD_DIR=/path/to/build bench/session_bench.sh
#   BRIVANE_BIN=build-static-x86_64/vcenter-brivane bench/session_bench.sh   # another program (the static one)
# It prints the medians, the Python time with and without the interpreter's start and the
# imports, and both ratios tool / Python.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  exec "$root/tests/netns_run.sh" "$0" "$@"
fi

build="${BRIVANE_BUILD_DIR:-$root/build}"
tool="${BRIVANE_BIN:-$build/vcenter-brivane}"
vcsim="$build/vcsim"
for bin in "$tool" "$vcsim"; do
  [[ -x "$bin" ]] || { echo "session_bench: $bin is missing; build first" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyVmomi' 2>/dev/null || { echo "session_bench: needs python3-pyvmomi" >&2; exit 1; }

user="administrator@vsphere.local"
password="Bench-Pass-2024!"
version="2.4.1"
keystore="Bench-Keystore-1"
who=session_bench
# shellcheck source=../scripts/simulator.sh
source "$root/scripts/simulator.sh"

# The system's store with the run's CA in it, for this namespace alone. cp -a keeps the folder's
# links, relative and absolute alike. The bundle first and the folder after, as
# update-ca-certificates leaves them (a bundle newer than its folder was edited by hand).
cp -a /etc/ssl/certs "$work/system-certs"
cat "$work/certs/ca.crt" >>"$work/system-certs/ca-certificates.crt"
cp "$work/certs/ca.crt" "$work/system-certs/brivane-session-bench-ca.pem"
hash="$(openssl x509 -noout -subject_hash -in "$work/certs/ca.crt")"
n=0
while [[ -e "$work/system-certs/$hash.$n" ]]; do n=$((n + 1)); done
ln -s brivane-session-bench-ca.pem "$work/system-certs/$hash.$n"
mount --bind "$work/system-certs" /etc/ssl/certs

# The package's server and thumbprint, as the tool registers them.
package_url="https://downloads.brivane.example/plugin/brn/plugin_$version.zip"
thumbprint="$(PYTHONPATH="$root/tests/e2e/harness" /usr/bin/python3 -c \
  'import sys; from certs import thumbprint_of_pem; print(thumbprint_of_pem(sys.argv[1]))' \
  "$work/certs/download.crt")"

/usr/bin/python3 "$root/bench/session_bench.py" drive --tool "$tool" --workdir "$work/run" --control "$control" \
  --host vcenter.brivane.test --user "$user" --password "$password" \
  --version "$version" --package-url "$package_url" --thumbprint "$thumbprint" "$@"
