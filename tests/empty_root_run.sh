#!/usr/bin/env bash
# Runs a statically linked program in a root that holds only the program, /etc/hosts,
# /etc/resolv.conf and a folder of CA certificates: no C library, no name service modules, no
# OpenSSL files, as on a distribution other than the one it was built on. The folders the tests
# work in are mounted at their own paths, so the paths the tests pass hold inside. The program
# keeps this script's process (and so its signals and exit status).
#
#   tests/empty_root_run.sh PROGRAM [arguments...]
#
#   BRIVANE_ROOT_SHARED    folders mounted inside, separated by ":" (default: the working folder)
#   BRIVANE_ROOT_HOSTS     the file that stands as /etc/hosts (default: this machine's)
#   BRIVANE_ROOT_RESOLV    the file that stands as /etc/resolv.conf (default: this machine's)
#   BRIVANE_ROOT_EMULATOR  a static user-mode emulator to run the program with (qemu-aarch64-static)
set -euo pipefail
if [[ "${BRIVANE_IN_EMPTY_ROOT:-}" != 1 ]]; then
  export BRIVANE_IN_EMPTY_ROOT=1
  exec unshare --mount --propagation private -- "$0" "$@"
fi
unset BRIVANE_IN_EMPTY_ROOT
program="$(readlink -f "${1:?usage: $0 PROGRAM [arguments...]}")"
shift
# A new root on /mnt, seen in this mount namespace alone.
root=/mnt
mount -t tmpfs -o mode=755 empty-root "$root"
mkdir -p "$root/etc/ssl" "$root/dev" "$root/tmp"
chmod 1777 "$root/tmp"
cp "${BRIVANE_ROOT_HOSTS:-/etc/hosts}" "$root/etc/hosts"
cp "${BRIVANE_ROOT_RESOLV:-/etc/resolv.conf}" "$root/etc/resolv.conf"
# The CA folder with its links resolved: they point into /usr/share, which is not there.
cp -rL /etc/ssl/certs "$root/etc/ssl/certs"
touch "$root/dev/null"
mount --bind /dev/null "$root/dev/null"
name="/$(basename "$program")"
touch "$root$name"
mount --bind "$program" "$root$name"
IFS=: read -r -a shared <<<"${BRIVANE_ROOT_SHARED:-$PWD}"
for folder in "${shared[@]}"; do
  [[ -n "$folder" ]] || continue
  mkdir -p "$root$folder"
  mount --bind "$folder" "$root$folder"
done
command=("$name")
if [[ -n "${BRIVANE_ROOT_EMULATOR:-}" ]]; then
  touch "$root/emulator"
  mount --bind "$(readlink -f "$BRIVANE_ROOT_EMULATOR")" "$root/emulator"
  command=(/emulator "$name")
fi
exec unshare --root="$root" --wd="$PWD" "${command[@]}" "$@"
