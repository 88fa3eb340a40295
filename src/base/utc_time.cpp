#include "base/utc_time.h"

#include <cstdio>

namespace brivane {

std::string UtcText(std::chrono::system_clock::time_point time, UtcForm form) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss clock{ms - day};
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day_of_month = static_cast<unsigned>(date.day());
  const int hours = static_cast<int>(clock.hours().count());
  const int minutes = static_cast<int>(clock.minutes().count());
  const int seconds = static_cast<int>(clock.seconds().count());
  char text[48];
  switch (form) {
    case UtcForm::Seconds:
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, day_of_month, hours, minutes,
                    seconds);
      break;
    case UtcForm::Milliseconds:
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month, day_of_month, hours,
                    minutes, seconds, static_cast<int>(clock.subseconds().count()));
      break;
    case UtcForm::Compact:
      std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", year, month, day_of_month, hours, minutes,
                    seconds);
      break;
  }
  return text;
}

}  // namespace brivane
