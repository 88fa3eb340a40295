#pragma once
// Time seam: the real clock sleeps; a test clock advances at once and records the sleeps.
#include <chrono>

namespace brivane {

class Clock {
 public:
  virtual ~Clock() = default;
  // The time of day, for what is shown or recorded.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // A clock that is never set or stepped, for deadlines and for the time a wait has taken.
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  virtual void SleepFor(std::chrono::milliseconds d) = 0;
};

// The process's real clock.
Clock& RealClock();

// The waits and limits of a run. Users always get Default(); tests may shorten them.
struct Timings {
  std::chrono::milliseconds request_limit{5000};      // every SOAP request and the index request
  std::chrono::milliseconds reachability_limit{5000}; // uninstall's connect to port 80
  std::chrono::milliseconds probe_limit{5000};        // certificate thumbprint probe
  std::chrono::milliseconds settle{180000};           // after the vsphere-ui restart
  std::chrono::milliseconds poll_pause{10000};        // between failed status polls
  std::chrono::milliseconds rest_limit{60000};        // every REST request, answer included
  std::chrono::milliseconds status_give_up{1200000};  // the wait for vsphere-ui and the plug-in after the
                                                      // restart (or the registration), in all
  std::chrono::milliseconds dev_wait{3600000};        // development mode without an action

  static Timings Default() { return {}; }
};

}  // namespace brivane
