#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

using namespace std::chrono;

TEST(UtcTextTest, WritesEachFormInUtcWithTheMillisecondsCutNotRounded) {
  // 2026-03-01 09:05:07.999 UTC, and a time before 1970 (floor, not truncation toward zero).
  const auto late = sys_days{2026y / March / 1} + 9h + 5min + 7s + 999ms;
  const auto before_epoch = sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms;
  struct Case {
    system_clock::time_point time;
    UtcForm form;
    const char* text;
  } cases[] = {
      {late, UtcForm::Seconds, "2026-03-01T09:05:07Z"},
      {late, UtcForm::Milliseconds, "2026-03-01T09:05:07.999Z"},
      {late, UtcForm::Compact, "20260301T090507Z"},
      {before_epoch, UtcForm::Milliseconds, "1969-12-31T23:59:59.500Z"},
      {before_epoch, UtcForm::Compact, "19691231T235959Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcText(c.time, c.form), c.text);
}

}  // namespace
}  // namespace brivane
