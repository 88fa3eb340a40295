#include "system/calendar_time.h"

namespace brivane {

LocalCalendarTime LocalTimeOf(std::time_t moment) {
  LocalCalendarTime local;
  if (localtime_s(&local.calendar, &moment) != 0) return {};
  // The CRT keeps no offset in the calendar time: the same fields read as UTC differ from the
  // moment by it. _mkgmtime normalises its argument, hence the copy.
  std::tm as_utc = local.calendar;
  std::time_t shifted = _mkgmtime(&as_utc);
  if (shifted != static_cast<std::time_t>(-1)) local.utc_offset_seconds = static_cast<long>(shifted - moment);
  return local;
}

std::tm UtcTimeOf(std::time_t moment) {
  std::tm utc{};
  if (gmtime_s(&utc, &moment) != 0) return {};
  return utc;
}

}  // namespace brivane
