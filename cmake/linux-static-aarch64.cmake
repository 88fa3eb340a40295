# The static Linux program for aarch64 (see linux-static.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRIVANE_GNU_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-static.cmake)
