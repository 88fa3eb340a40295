#pragma once
// Small shared helpers.
#include <cstdint>
#include <string>
#include <string_view>

namespace brivane {

// Uniform in [0, 2^63 - 1) from the secure random source; ends the process if that fails.
std::int64_t RandomNumber();

// Removes every occurrence of c.
std::string ReplaceAllChar(std::string_view text, char c);

}  // namespace brivane
