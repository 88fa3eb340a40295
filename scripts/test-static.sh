#!/usr/bin/env bash
# Tests the static Linux programs, all inside one private network namespace:
#   - both are statically linked: no shared library to load;
#   - the x86-64 program runs the portable end-to-end tests (as the Windows program does) and the
#     name resolution tests, in a root that holds nothing but it, /etc/hosts, /etc/resolv.conf and
#     a CA folder (tests/empty_root_run.sh);
#   - the arm64 program, under qemu-aarch64-static in the same kind of root: its help, and an
#     install and uninstall against the simulator (which runs natively).
#
#   scripts/test-static.sh [x86-64 build] [arm64 build] [Linux build]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
x86_build="$(cd "${1:-$root/build-static-x86_64}" && pwd)"
arm_build="$(cd "${2:-$root/build-static-aarch64}" && pwd)"
linux_build="$(cd "${3:-$root/build}" && pwd)"
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  exec "$root/tests/netns_run.sh" "$0" "$x86_build" "$arm_build" "$linux_build"
fi

echo "== The static programs load no shared library"
for program in "$x86_build"/vcenter-brivane{,-fast} "$arm_build"/vcenter-brivane{,-fast}; do
  description="$(file -b "$program")"
  if [[ "$description" != *"statically linked"* ]] || ldd "$program" >/dev/null 2>&1; then
    echo "$program is not statically linked: $description" >&2
    exit 1
  fi
done

# Commands that run a program in an empty root, as the end-to-end harness runs a program; the
# tests' folders are shared into it.
pytest_root="$x86_build/pytest"
rm -rf "$pytest_root"
mkdir -p "$pytest_root/bin"
in_empty_root() {  # program, command name, [emulator]
  cat >"$pytest_root/bin/$2" <<SCRIPT
#!/bin/sh
BRIVANE_ROOT_SHARED="$pytest_root" BRIVANE_ROOT_EMULATOR="${3:-}" exec "$root/tests/empty_root_run.sh" "$1" "\$@"
SCRIPT
  chmod +x "$pytest_root/bin/$2"
}
in_empty_root "$x86_build/vcenter-brivane" x86_64
in_empty_root "$x86_build/vcenter-brivane-fast" x86_64-fast
in_empty_root "$arm_build/vcenter-brivane" aarch64 /usr/bin/qemu-aarch64-static
in_empty_root "$arm_build/vcenter-brivane-fast" aarch64-fast /usr/bin/qemu-aarch64-static

run_e2e() {  # command name, base temporary folder, pytest arguments...
  local name="$1" basetemp="$2"
  shift 2
  (cd "$root/tests/e2e" &&
    BRIVANE_BIN="$pytest_root/bin/$name" BRIVANE_FAST_BIN="$pytest_root/bin/$name-fast" \
      BRIVANE_LINUX_BIN="$linux_build/vcenter-brivane" BRIVANE_EXE_ARGV0=/vcenter-brivane \
      VCSIM_BIN="$linux_build/vcsim" BRIVANE_BUILD_DIR="$linux_build" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$pytest_root/$basetemp" "$@")
}

echo "== The static x86-64 program in an empty root"
run_e2e x86_64 x86_64 portable static
echo "== The static arm64 program in an empty root, under qemu"
run_e2e aarch64 aarch64 portable -k "help or install_then_uninstall"
