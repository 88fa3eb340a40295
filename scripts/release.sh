#!/usr/bin/env bash
# Builds everything a release publishes into dist/ (BRIVANE_DIST moves it):
#
#   vcenter-brivane-<version>-linux-x86_64.tar.gz   the static programs, each in one folder of the
#   vcenter-brivane-<version>-linux-aarch64.tar.gz  archive's name with README.md, the JSON schemas
#   vcenter-brivane-<version>-windows-x86_64.zip    and the licence texts of the libraries linked in
#                                                   (the Linux ones also the manual page and the
#                                                   bash completion)
#   vcenter-brivane_<version>_amd64.deb             the static x86-64 program, depending on nothing
#   vcenter-brivane-<version>-1.x86_64.rpm          but ca-certificates, with its documents, manual
#                                                   page and bash completion
#   SHA256SUMS                                      over all of them
#
# The version is CMake's project version. The three programs build side by side (each build's
# output goes to a log in the build directory, shown when it fails); their libraries are built
# once per machine. Times inside the archives and packages come from SOURCE_DATE_EPOCH (by default
# the last commit's), so the same commit gives the same bytes.
#
#   scripts/release.sh [--test-programs]
#
# --test-programs also builds what the tests of these programs need beside them (the short-wait
# builds, the Windows unit tests), for scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dist="${BRIVANE_DIST:-$root/dist}"
bash "$root/scripts/setup.sh" release
version="$(sed -n 's/^project(vcenter_brivane VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
[[ -n "$version" ]] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}"
# The packages of the Linux programs carry the manual page, gzipped at build time.
linux_targets=(vcenter-brivane man_page)
windows_targets=(vcenter-brivane)
if [[ "${1:-}" == --test-programs ]]; then
  linux_targets+=(vcenter-brivane-fast)
  windows_targets+=(vcenter-brivane-fast windows_unit_tests)
fi

declare -A build=(
  [linux-x86_64]="$root/build-static-x86_64"
  [linux-aarch64]="$root/build-static-aarch64"
  [windows-x86_64]="$root/build-windows"
)
declare -A pid
for arch in x86_64 aarch64; do
  mkdir -p "${build[linux-$arch]}"
  bash "$root/scripts/build-static.sh" "$arch" "${build[linux-$arch]}" "${linux_targets[@]}" \
    >"${build[linux-$arch]}/release-build.log" 2>&1 &
  pid[linux-$arch]=$!
done
mkdir -p "${build[windows-x86_64]}"
bash "$root/scripts/build-windows.sh" "${build[windows-x86_64]}" "${windows_targets[@]}" \
  >"${build[windows-x86_64]}/release-build.log" 2>&1 &
pid[windows-x86_64]=$!
failed=0
for target in "${!pid[@]}"; do
  if ! wait "${pid[$target]}"; then
    tail -n 40 "${build[$target]}/release-build.log" >&2
    echo "the $target build failed; its whole output is in ${build[$target]}/release-build.log" >&2
    failed=1
  fi
done
((failed == 0)) || exit 1

rm -rf "$dist"
mkdir -p "$dist"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

# One folder named as the archive: the program, the documents, the licences, and any other files
# named after them.
fill_folder() {
  local folder="$1" program="$2" licenses="$3"
  shift 3
  mkdir -p "$folder/licenses"
  cp "$program" "$folder/"
  cp "$root/README.md" "$root/docs/troubleshoot-report.schema.json" "$root/docs/action-result.schema.json" "$@" \
    "$folder/"
  cp "$licenses"/* "$folder/licenses/"
  chmod -R u=rwX,go=rX "$folder"
  chmod 755 "$folder/$(basename "$program")"
  find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

for arch in x86_64 aarch64; do
  name="vcenter-brivane-$version-linux-$arch"
  fill_folder "$stage/$name" "${build[linux-$arch]}/vcenter-brivane" "${build[linux-$arch]}/licenses" \
    "$root/docs/vcenter-brivane.1" "$root/docs/completion/vcenter-brivane.bash"
  tar -C "$stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - "$name" | gzip -9 -n >"$dist/$name.tar.gz"
done

name="vcenter-brivane-$version-windows-x86_64"
fill_folder "$stage/$name" "${build[windows-x86_64]}/vcenter-brivane.exe" "${build[windows-x86_64]}/licenses"
python3 - "$stage" "$name" "$dist/$name.zip" <<'PYTHON'
import os, sys, time, zipfile
stage, name, out = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]  # zip's times start in 1980
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    for folder, dirs, files in os.walk(os.path.join(stage, name)):
        dirs.sort()
        for file in sorted(files):
            path = os.path.join(folder, file)
            entry = zipfile.ZipInfo(os.path.relpath(path, stage), stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = (0o100755 if os.access(path, os.X_OK) else 0o100644) << 16
            with open(path, "rb") as f:
                archive.writestr(entry, f.read())
PYTHON

# The packages of the static x86-64 program.
(cd "${build[linux-x86_64]}" && cpack -G "DEB;RPM" -B "$stage/packages" >"$stage/cpack.log" 2>&1) ||
  { cat "$stage/cpack.log" >&2; exit 1; }
cp "$stage/packages"/vcenter-brivane_"$version"_amd64.deb "$stage/packages"/vcenter-brivane-"$version"-1.x86_64.rpm "$dist/"

(cd "$dist" && sha256sum -- *.tar.gz *.zip *.deb *.rpm >SHA256SUMS)
echo "Built in $dist:"
(cd "$dist" && ls -l)
