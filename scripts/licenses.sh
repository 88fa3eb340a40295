#!/usr/bin/env bash
# Gathers the licence texts of every library linked into a self-contained program, which the
# program must carry: those built from source (copied into the prefix by scripts/dependencies.sh),
# the C library and C++ runtime the compiler links in, and the header-only libraries. The runtime
# and header-only ones come from the Debian packages that ship them, found by the files linked.
#
#   scripts/licenses.sh windows-x86_64|linux-x86_64|linux-aarch64 DEPENDENCY_PREFIX OUT_DIR
set -euo pipefail
target="${1:?usage: $0 TARGET DEPENDENCY_PREFIX OUT_DIR}"
prefix="${2:?usage: $0 TARGET DEPENDENCY_PREFIX OUT_DIR}"
out="${3:?usage: $0 TARGET DEPENDENCY_PREFIX OUT_DIR}"
case "$target" in
  windows-x86_64) compiler=x86_64-w64-mingw32-g++-posix runtime=(libstdc++.a libmingwex.a libwinpthread.a) ;;
  linux-*) compiler="${target#linux-}-linux-gnu-g++" runtime=(libstdc++.a libc.a) ;;
  *) echo "usage: $0 windows-x86_64|linux-x86_64|linux-aarch64 DEPENDENCY_PREFIX OUT_DIR" >&2; exit 2 ;;
esac

rm -rf "$out"
mkdir -p "$out"
cp "$prefix"/licenses/*.txt "$out/"
# The Debian package that holds a file, and its copyright file (which holds the licence texts).
copyright_of_package_holding() {
  local package
  package="$(dpkg -S "$(readlink -f "$1")" | head -1 | cut -d: -f1)"
  cp "$(readlink -f "/usr/share/doc/$package/copyright")" "$out/$package.txt"
}
for library in "${runtime[@]}"; do
  copyright_of_package_holding "$("$compiler" -print-file-name="$library")"
done
copyright_of_package_holding /usr/include/boost/version.hpp
copyright_of_package_holding /usr/include/nlohmann/json.hpp
