#pragma once
// Random numbers from the secure random source.
#include <cstdint>

namespace brivane {

// Uniform in [0, 2^63 - 1); ends the process if the source fails.
std::int64_t RandomNumber();

}  // namespace brivane
