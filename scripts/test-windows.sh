#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, all inside one private network namespace (Wine's
# sockets belong to its server process, which must live there too): the Windows unit tests, then
# the .exe from end to end against the vCenter simulator of the Linux build.
#
#   scripts/test-windows.sh [Windows build directory] [Linux build directory]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
windows_build="$(cd "${1:-$root/build-windows}" && pwd)"
linux_build="$(cd "${2:-$root/build}" && pwd)"
if [[ "${BRIVANE_IN_NETNS:-}" != "1" ]]; then
  exec "$root/tests/netns_run.sh" "$0" "$windows_build" "$linux_build"
fi

# A Wine prefix of the tests' own, made once per build directory.
export WINEPREFIX="$windows_build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wine wineboot --init >/dev/null 2>&1 || true
fi
wineserver -k 2>/dev/null || true  # a server started elsewhere would own sockets outside this namespace
trap 'wineserver -k 2>/dev/null || true' EXIT

# Commands that run the .exe files as the end-to-end harness runs a program.
for name in vcenter-brivane vcenter-brivane-fast; do
  cat >"$windows_build/$name-wine" <<SCRIPT
#!/bin/sh
exec wine "$windows_build/$name.exe" "\$@"
SCRIPT
  chmod +x "$windows_build/$name-wine"
done

echo "== The program needs only libraries that Windows ships"
system_dlls='^(kernel32|advapi32|bcrypt|crypt32|iphlpapi|msvcrt|ole32|shell32|user32|ws2_32|mswsock|ntdll)\.dll$'
for exe in vcenter-brivane.exe vcenter-brivane-fast.exe; do
  others="$(x86_64-w64-mingw32-objdump -p "$windows_build/$exe" | sed -n 's/^\s*DLL Name: //p' |
    tr 'A-Z' 'a-z' | grep -Ev "$system_dlls" || true)"
  if [[ -n "$others" ]]; then
    echo "$exe loads libraries Windows does not ship: $others" >&2
    exit 1
  fi
done

echo "== The system libraries that are not KnownDLLs load at their first call, from System32 alone"
# A direct import of one of them would be looked for in the program's folder first, at start.
delay_loaded=(iphlpapi crypt32 bcrypt mswsock)
for exe in vcenter-brivane.exe vcenter-brivane-fast.exe; do
  imported="$(x86_64-w64-mingw32-objdump -p "$windows_build/$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')"
  for dll in "${delay_loaded[@]}"; do
    if grep -qx "$dll.dll" <<<"$imported"; then
      echo "$exe imports $dll.dll directly: it must be delay-loaded (cmake/windows_delay_load.cmake)" >&2
      exit 1
    fi
  done
done

echo "== Windows unit tests (Wine)"
(cd "$windows_build" && wine ./windows_unit_tests.exe --gtest_brief=1)

echo "== Windows end-to-end tests (Wine)"
# How the program sees its own name: the path on Wine's drive Z:, which is the Unix root.
exe_name="Z:${windows_build//\//\\}\\vcenter-brivane.exe"
mkdir -p "$windows_build/pytest"
cd "$root/tests/e2e"
BRIVANE_BIN="$windows_build/vcenter-brivane-wine" BRIVANE_FAST_BIN="$windows_build/vcenter-brivane-fast-wine" \
  BRIVANE_LINUX_BIN="$linux_build/vcenter-brivane" BRIVANE_EXE_ARGV0="$exe_name" \
  VCSIM_BIN="$linux_build/vcsim" BRIVANE_BUILD_DIR="$linux_build" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$windows_build/pytest/run" portable windows
