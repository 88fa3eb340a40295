#!/usr/bin/env bash
# The source tree's shape, which the compiler does not check: no source file so long that one
# reading cannot hold it, and base/ free of the operating system (its seams live in system/).
set -euo pipefail
src="$(cd "$(dirname "$0")/../src" && pwd)"
max_lines=600
failed=0
while IFS= read -r -d '' file; do
  lines=$(wc -l <"$file")
  if (( lines > max_lines )); then
    echo "${file#"$src"/}: $lines lines, more than $max_lines: split it along its seams" >&2
    failed=1
  fi
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.in' \) -print0)

platform_files=$(find "$src/base" -name '*_posix.cpp' -o -name '*_windows.cpp' -o -name '*_windows.h')
if [[ -n "$platform_files" ]]; then
  echo "platform code in base/ (it belongs in system/):" >&2
  echo "$platform_files" >&2
  failed=1
fi
if grep -nE '#include <(unistd|fcntl|signal|pthread|netdb|windows|winsock2|ws2tcpip)\.h>|#include <sys/' \
     -r "$src/base" >&2; then
  echo "system headers in base/ (the operating system's seams belong in system/)" >&2
  failed=1
fi
exit "$failed"
