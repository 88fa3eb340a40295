# The static Linux program for x86_64 (see linux-static.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRIVANE_GNU_TRIPLET x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-static.cmake)
