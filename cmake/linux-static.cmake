# A statically linked Linux program: no shared library at all, so that it runs on any Linux of
# its processor. Included by cmake/linux-static-<processor>.cmake, which names the processor and
# Debian's compiler triplet for it. Libraries are looked up in the prefix of
# scripts/dependencies.sh (BRIVANE_DEPS in the environment) alone, never among the build
# machine's own; the C library and the C++ runtime are the compiler's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BRIVANE_GNU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BRIVANE_GNU_TRIPLET}-g++)
set(CMAKE_AR ${BRIVANE_GNU_TRIPLET}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${BRIVANE_GNU_TRIPLET}-gcc-ranlib CACHE FILEPATH "")
set(BRIVANE_STATIC ON)

if(DEFINED ENV{BRIVANE_DEPS})
  set(CMAKE_FIND_ROOT_PATH $ENV{BRIVANE_DEPS})
  # pkg-config reads the prefix's files only.
  set(ENV{PKG_CONFIG_LIBDIR} $ENV{BRIVANE_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
