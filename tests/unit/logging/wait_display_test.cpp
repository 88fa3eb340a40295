#include "logging/wait_display.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

using namespace std::chrono_literals;

// The bound shown after the time: the settle's length while it lasts, then when the wait gives up.
TEST(WaitProgressText, ShowsTheBoundOfTheWait) {
  const std::chrono::steady_clock::time_point since{1000h};
  struct Case {
    WaitTimes times;
    std::chrono::steady_clock::duration elapsed;
    const char* awaiting;
    std::string shown;
  } cases[] = {
      {{since, 180s, 20min}, 0s, "settling; vsphere-ui restarts", " 0:00 of 3:00 (settling; vsphere-ui restarts)"},
      {{since, 180s, 20min}, 102s + 999ms, "settling; vsphere-ui restarts",
       " 1:42 of 3:00 (settling; vsphere-ui restarts)"},
      {{since, 180s, 20min}, 180s, "asking vsphere-ui's state", " 3:00, gives up at 20:00 (asking vsphere-ui's state)"},
      {{since, 180s, 20min}, 250s, "vsphere-ui STARTING", " 4:10, gives up at 20:00 (vsphere-ui STARTING)"},
      {{since, 0s, 20min}, 0s, "sending the settings", " 0:00, gives up at 20:00 (sending the settings)"},
      {{since, 0s, 2h}, 1h + 1min + 1s, "sending the settings", " 1:01:01, gives up at 2:00:00 (sending the settings)"},
      {{since, 0s, 0s}, 5s, "waiting", " 0:05 (waiting)"},
      // A clock read just before the wait began shows no negative time.
      {{since, 180s, 20min}, -1s, "settling; vsphere-ui restarts", " 0:00 of 3:00 (settling; vsphere-ui restarts)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WaitProgressText(c.times, since + c.elapsed, c.awaiting), c.shown) << c.shown;
}

}  // namespace
}  // namespace brivane
