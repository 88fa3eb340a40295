#!/usr/bin/env bash
# Checks what scripts/release.sh put into a folder: SHA256SUMS verifies; each archive holds one
# folder of its own name with the program, README.md, the JSON schemas and licence texts, the
# Linux ones also the manual page and the bash completion; the .deb and the .rpm hold the static
# program, the documents, the manual page and the bash completion, and ask for ca-certificates
# alone; the .rpm installs into an empty root with rpm --root, and the program it installed runs.
#
#   scripts/check_release.sh [dist folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dist="$(cd "${1:-$root/dist}" && pwd)"
version="$(sed -n 's/^project(vcenter_brivane VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
fail() { echo "release $dist: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== SHA256SUMS"
(cd "$dist" && sha256sum --check --strict SHA256SUMS)
listed="$(awk '{print $2}' "$dist/SHA256SUMS" | sort | tr '\n' ' ')"
expected="vcenter-brivane-$version-1.x86_64.rpm vcenter-brivane-$version-linux-aarch64.tar.gz \
vcenter-brivane-$version-linux-x86_64.tar.gz vcenter-brivane-$version-windows-x86_64.zip vcenter-brivane_${version}_amd64.deb "
[[ "$listed" == "$expected" ]] || fail "SHA256SUMS lists $listed, not $expected"

# The names an unpacked folder must hold, beside at least one licence text.
check_folder() {
  local folder="$1" program="$2"
  for file in "$program" README.md troubleshoot-report.schema.json action-result.schema.json; do
    [[ -f "$folder/$file" ]] || fail "$(basename "$folder") has no $file"
  done
  for library in openssl curl zlib libzip pugixml; do
    [[ -s "$folder/licenses/$library.txt" ]] || fail "$(basename "$folder") has no licence text of $library"
  done
}
echo "== Archives"
for arch in x86_64 aarch64; do
  name="vcenter-brivane-$version-linux-$arch"
  [[ "$(tar -tzf "$dist/$name.tar.gz" | cut -d/ -f1 | sort -u)" == "$name" ]] || fail "$name.tar.gz is not one folder $name"
  tar -xzf "$dist/$name.tar.gz" -C "$work"
  check_folder "$work/$name" vcenter-brivane
  [[ -s "$work/$name/licenses/c-ares.txt" ]] || fail "$name has no licence text of c-ares"
  for file in vcenter-brivane.1 vcenter-brivane.bash; do
    [[ -s "$work/$name/$file" ]] || fail "$name has no $file"
  done
  [[ -x "$work/$name/vcenter-brivane" ]] || fail "$name/vcenter-brivane is not executable"
done
name="vcenter-brivane-$version-windows-x86_64"
python3 -m zipfile -e "$dist/$name.zip" "$work"
check_folder "$work/$name" vcenter-brivane.exe

echo "== Packages"
deb="$dist/vcenter-brivane_${version}_amd64.deb"
contents="$(dpkg-deb -c "$deb")"
# The manual page and the completion where man and bash-completion look for them.
installed=(usr/bin/vcenter-brivane usr/share/doc/vcenter-brivane/README.md
  usr/share/doc/vcenter-brivane/licenses/openssl.txt usr/share/man/man1/vcenter-brivane.1.gz
  usr/share/bash-completion/completions/vcenter-brivane)
for file in "${installed[@]}"; do
  grep -q " \./$file\$" <<<"$contents" || fail "the .deb has no $file"
done
if grep -Eq 'vcenter-brivane-fast|vcsim|_tests|serve_bench' <<<"$contents"; then fail "the .deb holds test programs"; fi
[[ "$(dpkg-deb -f "$deb" Depends)" == ca-certificates ]] || fail "the .deb depends on $(dpkg-deb -f "$deb" Depends)"
rpm_file="$dist/vcenter-brivane-$version-1.x86_64.rpm"
[[ "$(rpm -qp --requires "$rpm_file" 2>/dev/null | grep -v '^rpmlib(')" == ca-certificates ]] ||
  fail "the .rpm requires $(rpm -qp --requires "$rpm_file" 2>/dev/null | tr '\n' ' ')"
# An empty root has no ca-certificates package to satisfy the requirement.
rpm --root "$work/rpm-root" --initdb
rpm --root "$work/rpm-root" -i --nodeps "$rpm_file"
for file in "${installed[@]}"; do
  [[ -f "$work/rpm-root/$file" ]] || fail "the .rpm did not install $file"
done
help="$("$work/rpm-root/usr/bin/vcenter-brivane" -h 2>&1)" || fail "the program the .rpm installed fails -h: $help"
grep -q "^Usage of " <<<"$help" || fail "the program the .rpm installed gives no usage for -h: $help"
echo "release $dist: checked"
