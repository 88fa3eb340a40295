#!/usr/bin/env bash
# Builds the libraries of a self-contained build once per machine and prints the prefix that holds
# them (include/, lib/, CMake and pkg-config files), for scripts/build-windows.sh and
# scripts/build-static.sh:
#
#   scripts/dependencies.sh windows-x86_64   the Windows program (mingw-w64)
#   scripts/dependencies.sh linux-x86_64     the static Linux program for x86-64
#   scripts/dependencies.sh linux-aarch64    the static Linux program for arm64 (Debian's cross compiler)
#
# The libraries are those of the Linux build at the same versions: the version of each Debian
# package the Linux build uses is read off this machine, and its source comes from Debian's source
# archive. One recipe serves every target; what differs is the compiler, OpenSSL's target and
# where it looks for its files, and c-ares on Linux (Windows resolves names itself). The prefix is
# named after the target, those versions and this recipe's revision, so a new Debian version or a
# changed recipe makes a new prefix, and an existing one is never rebuilt. Targets build side by
# side; two builds of one target wait for each other.
#
#   BRIVANE_DEPS_ROOT  where the prefixes live (default /var/cache/vcenter-brivane/dependencies)
#
# Progress goes to standard error; standard output gets the prefix alone. scripts/setup.sh has
# made Debian's source archive reachable.
set -euo pipefail

# Raise when the way a library is built changes, so that every machine builds it again.
RECIPE=4
target="${1:?usage: $0 windows-x86_64|linux-x86_64|linux-aarch64}"
ROOT="${BRIVANE_DEPS_ROOT:-/var/cache/vcenter-brivane/dependencies}"
here="$(cd "$(dirname "$0")" && pwd)"
jobs="$(nproc)"

say() { echo "dependencies ($target): $*" >&2; }

# The source package and its version behind a binary package the Linux build uses.
source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

case "$target" in
  windows-x86_64)
    HOST=x86_64-w64-mingw32
    toolchain="$here/../cmake/mingw-w64-x86_64.cmake"
    openssl_target=mingw64
    # OpenSSL compiles its prefix into the library as the place of its configuration file,
    # default CA file and engines: on Windows that must be a folder only administrators can write
    # to (a build prefix such as /usr/local would read as C:\usr\local, which any user may
    # create). So the prefix is one under Program Files.
    openssl_prefix="C:/Program Files/Common Files/vcenter-brivane"
    openssl_places=()
    libraries=(zlib openssl curl pugixml libzip googletest)
    ;;
  linux-x86_64 | linux-aarch64)
    HOST="${target#linux-}-linux-gnu"
    toolchain="$here/../cmake/linux-static-${target#linux-}.cmake"
    openssl_target="$target"
    # The system's OpenSSL settings and CA folder, where Debian, Ubuntu, SUSE and Alpine keep them
    # (and RHEL links them); engines under /usr/local, which only root can write to.
    openssl_prefix=/usr/local
    openssl_places=(--openssldir=/etc/ssl)
    libraries=(zlib openssl c-ares curl pugixml libzip)
    ;;
  *)
    echo "usage: $0 windows-x86_64|linux-x86_64|linux-aarch64" >&2
    exit 2
    ;;
esac
if ! command -v "$HOST-gcc" >/dev/null; then
  say "no $HOST-gcc: run scripts/setup.sh test first"
  exit 1
fi

declare -A VERSION=(
  [openssl]="$(source_version libssl-dev)"
  [curl]="$(source_version libcurl4-openssl-dev)"
  [pugixml]="$(source_version libpugixml-dev)"
  [libzip]="$(source_version libzip-dev)"
  [zlib]="$(source_version zlib1g-dev)"
  [c-ares]="$(source_version libc-ares-dev)"
  [googletest]="$(source_version googletest)"
  [boost]="$(dpkg-query -W -f='${Version}' libboost1.74-dev)"
  [nlohmann-json3]="$(source_version nlohmann-json3-dev)"
)
key="$target-r$RECIPE"
for name in "${libraries[@]}" boost nlohmann-json3; do
  key+="_$name-${VERSION[$name]#*:}"
done
prefix="$ROOT/$key"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$ROOT/sources"
exec 9>"$ROOT/.lock-$target"
flock 9  # another build of the same target waits here, then finds the prefix done
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi
say "building the libraries into $prefix (once per machine)"
work="$(mktemp -d "$ROOT/.work-$target.XXXXXX")"
log="$work/build.log"
trap 'rm -rf "$work"' EXIT
# The builds' own output goes to a log, shown when a step fails.
trap 'status=$?; say "failed; the end of the build log:"; tail -n 40 "$log" >&2; exit $status' ERR
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib"

# Unpacks the upstream source of package=version into $work/src/<package> and prints that path.
# The upstream tarball is the part of Debian's source package that is built here (Debian's
# patches serve its own Linux packaging); the targets share one download of it. Should the
# archive lack that exact version's files, as happens when a security update moves on, another
# Debian revision of the same upstream version gives the same upstream tarball.
upstream_source() {
  local package="$1" version="$2" upstream tarball candidates
  upstream="${version#*:}"
  upstream="${upstream%-*}"
  mkdir -p "$work/src/$package"
  tarball="$(
    exec 8>"$ROOT/sources/.lock"
    flock 8
    find_tarball() { ls "$ROOT/sources/${package}_${upstream}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true; }
    candidates=("$version")
    while read -r other; do
      [[ "$other" != "$version" && "${other#*:}" == "$upstream"-* ]] && candidates+=("$other")
    done < <(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
    for candidate in "${candidates[@]}"; do
      [[ -n "$(find_tarball)" ]] && break
      (cd "$ROOT/sources" && apt-get source --download-only -q "$package=$candidate" >/dev/null 2>&1) || true
    done
    find_tarball
  )"
  if [[ -z "$tarball" ]]; then
    say "Debian's source archive has no source of $package $upstream (the Linux build's version $version)."
    say "Update the Linux packages (apt-get update && apt-get install --only-upgrade libssl-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libpugixml-dev libc-ares-dev) and run this again."
    exit 1
  fi
  tar -xf "$tarball" -C "$work/src/$package" --strip-components=1
  say "$package $upstream from $(basename "$tarball")"
  echo "$work/src/$package"
}

cmake_build() {
  local source="$1"
  shift
  cmake -S "$source" -B "$source/build-$target" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >>"$log" 2>&1
  cmake --build "$source/build-$target" -j"$jobs" >>"$log" 2>&1
  cmake --install "$source/build-$target" >>"$log" 2>&1
}

export BRIVANE_DEPS="$stage"

src="$(upstream_source zlib "${VERSION[zlib]}")"
# Debian's upstream tarball leaves out zlib's Windows makefiles: the library is its C files.
(cd "$src" && for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
  inflate inftrees trees uncompr zutil; do "$HOST-gcc" -O2 -c "$c.c"; done && "$HOST-ar" rcs libz.a ./*.o) >>"$log" 2>&1
cp "$src/zlib.h" "$src/zconf.h" "$stage/include/"
cp "$src/libz.a" "$stage/lib/"

src="$(upstream_source openssl "${VERSION[openssl]}")"
# The libraries alone: no programs, tests, manuals or loadable modules; at -O2, as every library
# here and as Debian builds its packages. The files are installed beside this build through
# DESTDIR, as the prefix names the place on the user's machine.
(cd "$src" && ./Configure "$openssl_target" --cross-compile-prefix="$HOST-" --prefix="$openssl_prefix" "${openssl_places[@]}" --libdir=lib \
  no-shared no-tests no-module -O2 && make -j"$jobs" build_libs && make install_dev DESTDIR="$work/openssl") \
  >>"$log" 2>&1
installed="$work/openssl$openssl_prefix"  # DESTDIR and the prefix, as make joins them
cp -r "$installed/include/openssl" "$stage/include/"
cp "$installed/lib/libcrypto.a" "$installed/lib/libssl.a" "$stage/lib/"
mkdir -p "$stage/lib/pkgconfig"

curl_resolver=()
if [[ " ${libraries[*]} " == *" c-ares "* ]]; then
  src="$(upstream_source c-ares "${VERSION[c-ares]}")"
  cmake_build "$src" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  # libcurl's names through c-ares, never the C library's name services (see
  # src/system/name_lookup_posix.cpp).
  curl_resolver=(-DENABLE_ARES=ON -DCARES_INCLUDE_DIR="$stage/include" -DCARES_LIBRARY="$stage/lib/libcares.a")
fi

src="$(upstream_source curl "${VERSION[curl]}")"
# HTTP and HTTPS over OpenSSL, the only protocols the tool speaks. No CA bundle of its own: the
# tool hands libcurl its trusted CAs (on Windows, the certificate store through
# CURLSSLOPT_NATIVE_CA).
cmake_build "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON \
  -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_NETRC=ON -DENABLE_MANUAL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none "${curl_resolver[@]}"

src="$(upstream_source pugixml "${VERSION[pugixml]}")"
cmake_build "$src" -DPUGIXML_BUILD_TESTS=OFF

src="$(upstream_source libzip "${VERSION[libzip]}")"
cmake_build "$src" -DZLIB_ROOT="$stage" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF

if [[ " ${libraries[*]} " == *" googletest "* ]]; then
  # GoogleTest as Debian ships its source with the Linux test build, for the Windows unit tests.
  cp -r /usr/src/googletest "$work/src/googletest"
  cmake_build "$work/src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
fi

# Header-only libraries, from the Linux build's Debian packages.
cp -r /usr/include/nlohmann "$stage/include/"
mkdir -p "$stage/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"
ln -s /usr/include/boost "$stage/include/boost"

# The licence texts of every library linked into the program, which a program built on them
# carries (scripts/release.sh puts them beside it).
mkdir -p "$stage/licenses"
for package in "${libraries[@]}"; do
  [[ "$package" == googletest ]] && continue
  for file in "$work/src/$package"/{LICENSE,LICENSE.txt,LICENSE.md,COPYING,README}; do
    if [[ -f "$file" ]]; then
      cp "$file" "$stage/licenses/$package.txt"
      break
    fi
  done
done

# Installed text files that name the staging folder (pkg-config's and CMake's) name the prefix
# instead; the libraries themselves are left alone.
find "$stage" \( -name '*.pc' -o -name '*.cmake' \) -exec grep -lF "$stage" {} + | while read -r file; do
  sed -i "s|$stage|$prefix|g" "$file"
done
echo "$key" >"$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
say "done: $prefix"
echo "$prefix"
