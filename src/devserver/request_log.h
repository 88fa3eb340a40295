#pragma once
// The development server's lines about requests, bounded whatever clients send, so that no
// client can fill the console and the run log: a line names at most the first 200 characters
// of a target, and at most 10 lines go out in a second. How many were left out is said once
// the second is over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace brivane {

inline constexpr std::size_t kLoggedTargetCharacters = 200;
inline constexpr std::size_t kLoggedRequestsPerSecond = 10;
// Follows a target that the log cuts short.
inline constexpr const char* kTargetCutMark = "...(cut)";

// The line that routing planned for a request, which ends with the target (escaped) and a line
// end: a target longer than kLoggedTargetCharacters characters is cut to them there, and
// kTargetCutMark follows it. A character is a UTF-8 character, or a byte that starts none.
std::string BoundedRequestLine(std::string_view line, std::string_view target);

// The request lines of one server, counted on the clock's seconds; any thread may print.
class RequestLog {
 public:
  explicit RequestLog(Clock& clock) : clock_(clock) {}

  // Prints the line (through Log->Print), unless kLoggedRequestsPerSecond lines went out within
  // the second that began with the first of them: then it is only counted. True when it is the
  // first line left out in its second: Flush is then due once the second ends (SecondEnds).
  bool Print(std::string_view line);
  // Prints "… <n> more requests not logged" for a second that is over and left lines out; with
  // now_or_never, whether it is over or not (the server stops).
  void Flush(bool now_or_never = false);
  // When the current second ends.
  std::chrono::steady_clock::time_point SecondEnds();

 private:
  void printLeftOut();

  Clock& clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> second_;  // when the current second began
  std::size_t printed_ = 0;    // lines that went out in it
  std::uint64_t left_out_ = 0;  // lines counted instead
};

}  // namespace brivane
