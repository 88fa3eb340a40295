#pragma once
// What a long wait shows while it lasts. On a terminal, the line being waited on shows the time
// the wait has taken and what it waits for, redrawn in place every second; anywhere else nothing
// is shown, so that piped output and the run log hold the same bytes whoever watched.
#include <chrono>
#include <memory>
#include <string>

namespace brivane {

class WaitDisplay {
 public:
  virtual ~WaitDisplay() = default;
  // The console's current line, printed without its end, now waits; its time counts from since.
  virtual void Begin(std::chrono::steady_clock::time_point since, std::string awaiting) = 0;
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

// "m:ss" (or "h:mm:ss" from an hour on) of a duration.
std::string ClockText(std::chrono::steady_clock::duration elapsed);

}  // namespace brivane
