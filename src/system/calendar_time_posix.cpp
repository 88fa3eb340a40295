#include "system/calendar_time.h"

namespace brivane {

LocalCalendarTime LocalTimeOf(std::time_t moment) {
  LocalCalendarTime local;
  if (localtime_r(&moment, &local.calendar) == nullptr) return {};
  local.utc_offset_seconds = local.calendar.tm_gmtoff;
  return local;
}

std::tm UtcTimeOf(std::time_t moment) {
  std::tm utc{};
  if (gmtime_r(&moment, &utc) == nullptr) return {};
  return utc;
}

}  // namespace brivane
