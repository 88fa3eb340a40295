#pragma once
// The running process's id, as the system shows it (one implementation per platform).
#include <cstdint>

namespace brivane {

std::int64_t CurrentProcessId();

}  // namespace brivane
