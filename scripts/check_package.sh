#!/usr/bin/env bash
# Makes the Debian package of a configured build (cpack -G DEB) and checks it: the program in
# /usr/bin, the README beside the other docs, nothing from the tests, and the run-time
# libraries declared. Usage: scripts/check_package.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
if ! output="$(cd "$build" && cpack -G DEB 2>&1)"; then
  echo "$output" >&2
  exit 1
fi
deb="$(ls -t "$build"/vcenter-brivane_*.deb | head -n 1)"
contents="$(dpkg-deb -c "$deb")"
depends="$(dpkg-deb -f "$deb" Depends)"
fail() { echo "package $deb: $*" >&2; exit 1; }
grep -q ' \./usr/bin/vcenter-brivane$' <<<"$contents" || fail "no usr/bin/vcenter-brivane"
grep -q ' \./usr/share/doc/vcenter-brivane/README.md$' <<<"$contents" || fail "no README.md"
for schema in troubleshoot-report.schema.json action-result.schema.json; do
  grep -q " \./usr/share/doc/vcenter-brivane/$schema\$" <<<"$contents" || fail "no $schema"
done
if grep -Eq 'vcenter-brivane-fast|vcsim|_tests|serve_bench' <<<"$contents"; then fail "holds test programs"; fi
# The package names alone, one a line: "libssl3 (>= 3.0.0), ..." -> "libssl3".
declared="$(tr ',' '\n' <<<"$depends" | awk '{print $1}')"
for library in libssl3 libcurl4 libpugixml1v5 libzip4 libstdc++6; do
  grep -Fxq "$library" <<<"$declared" || fail "does not depend on $library (Depends: $depends)"
done
echo "package $(basename "$deb"): Depends: $depends"
