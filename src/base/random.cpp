#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace brivane {

std::int64_t RandomNumber() {
  constexpr std::uint64_t kBound = 0x7fffffffffffffffULL;  // largest signed value, itself excluded
  // Rejection sampling keeps the draw uniform.
  constexpr std::uint64_t kLimit = (0xffffffffffffffffULL / kBound) * kBound;
  for (;;) {
    std::uint64_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
      std::fputs("secure random source failed\n", stderr);
      std::exit(1);
    }
    if (draw < kLimit) return static_cast<std::int64_t>(draw % kBound);
  }
}

}  // namespace brivane
