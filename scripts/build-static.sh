#!/usr/bin/env bash
# Builds the Linux program statically linked: one file that needs no shared library at all, so it
# runs on any Linux of its processor (RHEL, Ubuntu, Photon OS, a container, an empty root). The
# first run also builds the libraries it links (OpenSSL, libcurl with c-ares, libzip, zlib,
# pugixml) from Debian's sources, once per machine; see scripts/dependencies.sh. The short-wait
# build, for the tests, lands beside it.
#
#   scripts/build-static.sh x86_64|aarch64 [build directory [targets...]]
#
# The licence texts of the libraries linked in land in the build directory's licenses/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:?usage: $0 x86_64|aarch64 [build directory]}"
build="${2:-$root/build-static-$arch}"
targets=("${@:3}")
((${#targets[@]} > 0)) || targets=(vcenter-brivane vcenter-brivane-fast)
bash "$root/scripts/setup.sh" release
BRIVANE_DEPS="$(bash "$root/scripts/dependencies.sh" "linux-$arch")"
export BRIVANE_DEPS
# Release (-O2, as Debian builds its packages), stripped, warnings as errors but for GCC 12's
# false -Wrestrict (as the other releases).
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-static-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBRIVANE_DEMO=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_CXX_FLAGS=-Wno-error=restrict -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
bash "$root/scripts/licenses.sh" "linux-$arch" "$BRIVANE_DEPS" "$build/licenses"
echo "Built $build/vcenter-brivane"
