#pragma once
// Calendar time of a moment, in the local time zone and in UTC (one implementation per platform).
#include <ctime>

namespace brivane {

struct LocalCalendarTime {
  std::tm calendar{};
  long utc_offset_seconds = 0;  // east of UTC positive, as in "+0200"
};

// The moment in the local time zone, with that zone's offset at the moment; all zero when the
// system cannot convert it.
LocalCalendarTime LocalTimeOf(std::time_t moment);

// The moment in UTC; all zero when the system cannot convert it.
std::tm UtcTimeOf(std::time_t moment);

}  // namespace brivane
