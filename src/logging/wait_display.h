#pragma once
// What a long wait shows while it lasts. On a terminal, the line being waited on shows the time
// the wait has taken, its bound and what it waits for, redrawn in place every second; anywhere
// else nothing is shown, so that piped output and the run log hold the same bytes whoever watched.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace brivane {

// The times of a wait, on the steady clock. The shown time counts from since; while the pause
// the wait takes first lasts, its length is the bound shown, and after it the moment the wait
// gives up.
struct WaitTimes {
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::duration settle{};   // zero: no pause first
  std::chrono::steady_clock::duration give_up{};  // zero: no bound
};

class WaitDisplay {
 public:
  virtual ~WaitDisplay() = default;
  // The console's current line, printed without its end, now waits.
  virtual void Begin(WaitTimes times, std::string awaiting) = 0;
  // What the wait now waits for, in a few words.
  virtual void Awaiting(std::string awaiting) = 0;
  // Takes the progress off the line, which is then as printed, ready for its closing text.
  virtual void End() = 0;
};

// Shows nothing.
WaitDisplay& NoWaitDisplay();

// Shows waits after the current line of fd when fd is a terminal; shows nothing otherwise.
// An interrupt during a wait takes the progress off and ends the line, so that the shell's
// prompt starts on a clean one.
std::unique_ptr<WaitDisplay> NewConsoleWaitDisplay(int fd);

// What follows the waiting line at now: " 1:42 of 3:00 (settling; vsphere-ui restarts)" during
// the pause, " 4:10, gives up at 20:00 (vsphere-ui STARTING)" after it.
std::string WaitProgressText(const WaitTimes& times, std::chrono::steady_clock::time_point now,
                             std::string_view awaiting);

// "m:ss" (or "h:mm:ss" from an hour on) of a duration.
std::string ClockText(std::chrono::steady_clock::duration elapsed);

}  // namespace brivane
