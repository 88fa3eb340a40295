#pragma once
// A property check for the fuzz targets: prints what broke and aborts, so libFuzzer keeps the
// input as a crash (assert() would vanish under NDEBUG).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, what)                                                             \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);        \
      ::brivane_fuzz::Describe(what);                                                           \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

namespace brivane_fuzz {
inline void Describe(std::string_view what) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(what.size()), what.data());
}
}  // namespace brivane_fuzz
