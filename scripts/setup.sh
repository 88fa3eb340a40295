#!/usr/bin/env bash
# Installs every Debian package that the build, the tool and the tests need.
# Does nothing when they are all present already.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  # cpack -G DEB reads the program's run-time libraries with dpkg-shlibdeps.
  dpkg-dev
  libssl-dev libcurl4-openssl-dev libpugixml-dev nlohmann-json3-dev libboost-dev libcpp-httplib-dev
  libzip-dev
  googletest libgtest-dev libgmock-dev
  python3 python3-pytest python3-pexpect python3-pyvmomi python3-jsonschema
  golang-go golang-github-vmware-govmomi-dev
  iproute2 openssl ca-certificates curl util-linux procps
  # The fuzz targets (scripts/fuzz.sh): libFuzzer needs clang and its sanitizer runtimes.
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  # The Windows build (scripts/build-windows.sh) and its tests under Wine.
  g++-mingw-w64-x86-64-posix wine64
)
# The benchmark compares the package server with nginx; only installed on request.
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=(nginx-light wrk)
fi

# The Windows build compiles these libraries from Debian's source packages of the versions the
# Linux build uses, so those must be versions whose sources the archive still has: the current
# ones (a machine's image may hold older ones, whose sources are gone).
SOURCE_BUILT=(libssl-dev libcurl4-openssl-dev libpugixml-dev libzip-dev zlib1g-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
has_source_archive() {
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
