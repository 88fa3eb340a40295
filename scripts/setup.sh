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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
