#!/usr/bin/env bash
# Builds the Windows program on Debian 12: build-windows/vcenter-brivane.exe, one file that needs
# nothing beyond what Windows ships. The first run also builds the libraries it links (OpenSSL,
# libcurl, libzip, zlib, pugixml, GoogleTest) from Debian's sources, once per machine; see
# scripts/dependencies.sh windows-x86_64. The short-wait build and the Windows unit tests land beside it.
#
#   scripts/build-windows.sh [build directory [targets...]]
#
# The licence texts of the libraries linked in land in the build directory's licenses/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-windows}"
targets=("${@:2}")
((${#targets[@]} > 0)) || targets=(vcenter-brivane vcenter-brivane-fast windows_unit_tests)
bash "$root/scripts/setup.sh" release
BRIVANE_DEPS="$(bash "$root/scripts/dependencies.sh" windows-x86_64)"
export BRIVANE_DEPS
# Release (-O2, as Debian builds its packages), stripped, warnings as errors but for GCC 12's
# false -Wrestrict (as the Linux release).
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_CXX_FLAGS=-Wno-error=restrict \
  -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
bash "$root/scripts/licenses.sh" windows-x86_64 "$BRIVANE_DEPS" "$build/licenses"
echo "Built $build/vcenter-brivane.exe"
