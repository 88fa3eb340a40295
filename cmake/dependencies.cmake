# The libraries the tool is built on, for the main build and the fuzz targets alike.
if(WIN32)
  # One program that needs nothing beyond what Windows ships: every library, the C++ runtime and
  # the thread library linked in (see scripts/build-windows.sh for the libraries' prefix).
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
# The support bundle's zip (libzip, on zlib). On Linux through pkg-config: Debian's CMake files for
# libzip also ask for its command-line tools, which the build does not need. On Windows the
# static library's own CMake package, which brings zlib along.
add_library(brivane_libzip INTERFACE)
if(WIN32)
  # libzip's package names ZLIB::ZLIB without looking for it.
  find_package(ZLIB REQUIRED)
  find_package(libzip CONFIG REQUIRED)
  target_link_libraries(brivane_libzip INTERFACE libzip::zip)
  target_compile_definitions(brivane_libzip INTERFACE ZIP_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  target_link_libraries(brivane_libzip INTERFACE PkgConfig::LIBZIP)
endif()
