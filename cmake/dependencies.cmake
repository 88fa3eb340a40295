# The libraries the tool is built on, for the main build and the fuzz targets alike.
#
# BRIVANE_STATIC (set by the static toolchain files, cmake/linux-static-*.cmake) and Windows link
# one program that needs nothing beyond the system's kernel: every library, the C++ runtime and
# the C library linked in, from the prefix that scripts/dependencies.sh builds.
if(WIN32 OR BRIVANE_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  add_link_options(-static)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)
# Boost.Beast and Boost.Asio (header-only) carry the development package server.
find_package(Boost 1.74 REQUIRED)
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
endif()
# The support bundle's zip (libzip, on zlib). From Debian's packages through pkg-config: Debian's
# CMake files for libzip also ask for its command-line tools, which the build does not need. A
# static build takes the library's own CMake package, which brings zlib along.
add_library(brivane_libzip INTERFACE)
if(WIN32 OR BRIVANE_STATIC)
  # libzip's package names ZLIB::ZLIB without looking for it.
  find_package(ZLIB REQUIRED)
  find_package(libzip CONFIG REQUIRED)
  target_link_libraries(brivane_libzip INTERFACE libzip::zip)
  target_compile_definitions(brivane_libzip INTERFACE ZIP_STATIC)
else()
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  target_link_libraries(brivane_libzip INTERFACE PkgConfig::LIBZIP)
endif()
# c-ares resolves host names on Linux (src/system/name_lookup_posix.cpp); Windows has its own.
if(NOT WIN32)
  add_library(brivane_cares INTERFACE)
  pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
  target_link_libraries(brivane_cares INTERFACE PkgConfig::CARES)
  if(BRIVANE_STATIC)
    target_compile_definitions(brivane_cares INTERFACE CARES_STATICLIB)
  endif()
endif()
