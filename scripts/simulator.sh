# Sourced by scripts that run the tool against the bundled vCenter simulator inside a private
# network namespace (the demo, the session benchmark): a certificate authority of the run, vCenter
# on 127.0.0.1:443 and :80, the download site on 127.0.0.2:443 with a package of $version, and a
# vmware.json for them in $work/run. Needs $root, $vcsim, $user, $password, $version, $keystore and
# a name for messages in $who; sets $work, $sim_pid and $control, and cleans up at exit.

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

PYTHONPATH="$root/tests/e2e/harness" /usr/bin/python3 -c \
  'import sys; from certs import make_certs; make_certs(sys.argv[1])' "$work/certs"
mkdir -p "$work/files" "$work/run"
# A package of the shape the vSphere Client deploys (plugin-package.xml and the plug-in's bundle),
# as the end-to-end tests serve it: -troubleshoot finds a zip where it downloads the package.
/usr/bin/python3 "$root/tests/e2e/harness/package.py" "$version" "$work/files/plugin_$version.zip"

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
[[ -f "$work/ready.json" ]] || { echo "$who: the simulator did not start" >&2; exit 1; }
control="$(sed -E 's/.*"control":"([^"]+)".*/\1/' "$work/ready.json")"

cat >"$work/run/vmware.json" <<JSON
{
  "Username": "$user",
  "Password": "$password",
  "Uri": "vcenter.brivane.test",
  "Server": "https://downloads.brivane.example/plugin/brn/",
  "Keystore": "$keystore",
  "Version": "$version"
}
JSON
chmod 600 "$work/run/vmware.json"
