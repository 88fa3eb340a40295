#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, and nothing more:
#   scripts/setup.sh [tool]   build and run the tool, and its demo against the bundled simulator
#   scripts/setup.sh release  that, plus the release's builds and packages (scripts/release.sh)
#   scripts/setup.sh test     that, plus every test: unit and end to end, sanitizers, clang and
#                             fuzzing, the packages, the Windows program under Wine, the arm64
#                             program under qemu
#   scripts/setup.sh bench    the tool's set, plus what the benchmarks compare it with
# Does nothing when they are all present already.
set -euo pipefail

profile="${1:-tool}"
TOOL=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev libpugixml-dev nlohmann-json3-dev libboost-dev libzip-dev libc-ares-dev
  # The bundled vCenter simulator (Go, on Debian's govmomi source) and the demo around it: its
  # certificates (python3, openssl), its control interface (curl), its network namespace (iproute2,
  # util-linux's unshare).
  golang-go golang-github-vmware-govmomi-dev
  python3 openssl ca-certificates curl iproute2 util-linux
)
# The release's builds (scripts/release.sh): the Windows program with mingw-w64, the static Linux
# programs for x86-64 and arm64 (Debian's cross compiler), their libraries from Debian's source
# tarballs (tar needs xz and bzip2 for them), and the packages: cpack -G DEB reads the programs
# among the files with file and dpkg-shlibdeps, cpack -G RPM runs rpmbuild, the Windows archive
# is a zip.
RELEASE=(
  g++-mingw-w64-x86-64-posix g++-aarch64-linux-gnu xz-utils bzip2
  dpkg-dev file rpm zip
)
TEST=(
  ninja-build
  libcpp-httplib-dev googletest libgtest-dev libgmock-dev
  python3-pytest python3-pexpect python3-pyvmomi python3-jsonschema
  # The Ansible example's test runs its playbook (examples/ansible); the manual page's test
  # renders it with groff.
  ansible-core groff-base
  # The fuzz targets (scripts/fuzz.sh): libFuzzer needs clang and its sanitizer runtimes.
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  # The Windows program's tests under Wine: only the wine package installs the wine command;
  # wine64 is the 64-bit loader it runs.
  wine64 wine
  # The arm64 program under user-mode emulation, and a name server for the static program's
  # lookups in an empty root.
  qemu-user-static dnsmasq-base
)
# The package server beside nginx, with its memory read through pgrep (bench/serve_bench.sh); the
# vCenter session against VMware's Python SDK (bench/session_bench.sh).
BENCH=(nginx-light wrk procps python3-pyvmomi)

case "$profile" in
  tool) PACKAGES=("${TOOL[@]}") ;;
  release) PACKAGES=("${TOOL[@]}" "${RELEASE[@]}") ;;
  test) PACKAGES=("${TOOL[@]}" "${RELEASE[@]}" "${TEST[@]}") ;;
  bench) PACKAGES=("${TOOL[@]}" "${BENCH[@]}") ;;
  *) echo "usage: $0 [tool|release|test|bench]" >&2; exit 2 ;;
esac

# The Windows and static builds compile these libraries from Debian's source packages of the
# versions the Linux build uses, so those must be versions whose sources the archive still has:
# the current ones (a machine's image may hold older ones, whose sources are gone).
SOURCE_BUILT=()
if [[ "$profile" == test || "$profile" == release ]]; then
  SOURCE_BUILT=(libssl-dev libcurl4-openssl-dev libpugixml-dev libzip-dev zlib1g-dev libc-ares-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Only the libraries built from source need the source archive.
has_source_archive() {
  ((${#SOURCE_BUILT[@]} == 0)) ||
    grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src' /etc/apt/sources.list
}
outdated() {
  for p in "${SOURCE_BUILT[@]}"; do
    apt-cache policy "$p" 2>/dev/null | awk -v p="$p" '
      /Installed:/ { installed = $2 } /Candidate:/ { candidate = $2 }
      END { if (installed != "(none)" && installed != candidate) print p }'
  done
}
if ((${#missing[@]} == 0)) && has_source_archive && [[ -z "$(outdated)" ]]; then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if ! has_source_archive; then
  # Debian's source archive beside the binary one, from the same mirror.
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    "${SUDO[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
fi
"${SUDO[@]}" apt-get update -q
if ((${#missing[@]} > 0)); then
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
mapfile -t upgrades < <(outdated)
if ((${#upgrades[@]} > 0)); then
  "${SUDO[@]}" apt-get install -y -q --only-upgrade "${upgrades[@]}"
fi
