#!/usr/bin/env bash
# Runs a command inside a private network and mount namespace: only loopback exists, ports
# 443 and 80 are free, and test host names resolve to loopback addresses.
set -euo pipefail
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  export BRIVANE_IN_NETNS=1
  exec unshare --net --mount --propagation private -- "$0" "$@"
fi
ip link set lo up
# The download site is the build's (BRIVANE_DOWNLOAD_HOST, passed on by CTest).
hosts="$(mktemp)"
cat /etc/hosts >"$hosts"
cat >>"$hosts" <<HOSTS
127.0.0.1 vcenter.brivane.test
127.0.0.2 ${BRIVANE_DOWNLOAD_HOST:-downloads.brivane.example}
127.0.0.3 packages.brivane.test
HOSTS
mount --bind "$hosts" /etc/hosts
# The mount keeps the file's contents; its name in the temporary folder can go.
rm -f "$hosts"
exec "$@"
