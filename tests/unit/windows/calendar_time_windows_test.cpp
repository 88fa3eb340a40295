// Local time and its offset from the C runtime, which takes the zone from TZ when it is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "system/calendar_time.h"

namespace brivane {
namespace {

class WithTimeZone {
 public:
  explicit WithTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    _putenv_s("TZ", zone);
    _tzset();
  }
  ~WithTimeZone() {
    _putenv_s("TZ", saved_ ? saved_->c_str() : "");
    _tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LocalTimeOf, GivesTheZonesOffsetAtTheMoment) {
  constexpr std::time_t kWinter = 1704067200;  // 2024-01-01T00:00:00Z
  struct Case {
    const char* zone;
    std::time_t moment;
    long offset;
    int hour;
  } cases[] = {
      {"UTC0", kWinter, 0, 0},
      {"EST5EDT", kWinter, -5 * 3600, 19},
      {"IST-5:30", kWinter, 5 * 3600 + 1800, 5},
  };
  for (const auto& c : cases) {
    WithTimeZone zone(c.zone);
    LocalCalendarTime local = LocalTimeOf(c.moment);
    EXPECT_EQ(local.utc_offset_seconds, c.offset) << c.zone;
    EXPECT_EQ(local.calendar.tm_hour, c.hour) << c.zone;
  }
}

// Whatever the runtime makes of summer time (Windows applies the US rules to "EST5EDT", Wine
// none), the offset is the one of the calendar fields it gives.
TEST(LocalTimeOf, TheOffsetFollowsSummerTime) {
  WithTimeZone zone("EST5EDT");
  constexpr std::time_t kSummer = 1719792000;  // 2024-07-01T00:00:00Z
  LocalCalendarTime local = LocalTimeOf(kSummer);
  EXPECT_EQ(local.calendar.tm_mday, 30);
  EXPECT_EQ(local.utc_offset_seconds, (local.calendar.tm_hour - 24) * 3600L + local.calendar.tm_min * 60L);
  EXPECT_TRUE(local.utc_offset_seconds == -4 * 3600 || local.utc_offset_seconds == -5 * 3600);
}

TEST(UtcTimeOf, GivesTheCalendarFields) {
  WithTimeZone zone("EST5EDT");  // not taken into account
  std::tm utc = UtcTimeOf(1719792000 + 3661);
  EXPECT_EQ(utc.tm_year + 1900, 2024);
  EXPECT_EQ(utc.tm_mon, 6);
  EXPECT_EQ(utc.tm_mday, 1);
  EXPECT_EQ(utc.tm_hour, 1);
  EXPECT_EQ(utc.tm_min, 1);
  EXPECT_EQ(utc.tm_sec, 1);
}

}  // namespace
}  // namespace brivane
