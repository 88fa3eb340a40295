#pragma once
// A point in time as text in UTC, in the forms the tool writes: protocol dates, log marks and
// file names.
#include <chrono>
#include <string>

namespace brivane {

enum class UtcForm {
  Seconds,       // 2026-03-01T09:05:07Z
  Milliseconds,  // 2026-03-01T09:05:07.123Z
  Compact,       // 20260301T090507Z, for file names
};

std::string UtcText(std::chrono::system_clock::time_point time, UtcForm form);

}  // namespace brivane
