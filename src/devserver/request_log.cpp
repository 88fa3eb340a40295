/*
 * Shortens request lines by cutting the raw target and escaping it again, and limits their rate
 * with a counting window guarded by one mutex. Print opens a window, counts in it and settles the
 * previous one; Flush settles a window that no later line follows.
 */
#include "devserver/request_log.h"

#include "base/text.h"
#include "logging/log.h"

namespace brivane {
namespace {

constexpr std::chrono::seconds kSecond{1};

// The first characters of text, up to count of them.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) at += DecodeRune(text, at).second;
  return text.substr(0, at);
}

}  // namespace

std::string BoundedRequestLine(std::string_view line, std::string_view target) {
  const std::string_view kept = firstCharacters(target, kLoggedTargetCharacters);
  if (kept.size() == target.size()) return std::string(line);
  const std::string escaped = EscapeText(target) + "\n";
  // A line that does not end with the target does not carry it: nothing of the client's to cut.
  if (!line.ends_with(escaped)) return std::string(line);
  // The cut is made on the unescaped target, so no escape sequence is split in half.
  line.remove_suffix(escaped.size());
  return std::string(line) + EscapeText(kept) + kTargetCutMark + "\n";
}

bool RequestLog::Print(std::string_view line) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.SteadyNow();
  if (second_ && now - *second_ < kSecond) {
    // With a limit of 10, the 11th line returns true and the 12th false, so one Flush is requested
    // per window.
    if (printed_ >= kLoggedRequestsPerSecond) return ++left_out_ == 1;
  } else {
    // Reported before the new line, so the count stands after the lines it belongs to.
    printLeftOut();
    second_ = now;
    printed_ = 0;
  }
  ++printed_;
  Log->Print(line);
  return false;
}

void RequestLog::Flush(bool now_or_never) {
  std::lock_guard lock(mutex_);
  if (!now_or_never && second_ && clock_.SteadyNow() - *second_ < kSecond) return;
  printLeftOut();
}

std::chrono::steady_clock::time_point RequestLog::SecondEnds() {
  std::lock_guard lock(mutex_);
  return second_ ? *second_ + kSecond : clock_.SteadyNow();
}

// Callers hold mutex_, which is not recursive, so locking here would deadlock.
void RequestLog::printLeftOut() {
  if (left_out_ == 0) return;
  Log->Print("\u2026 " + std::to_string(left_out_) + (left_out_ == 1 ? " more request" : " more requests") +
             " not logged\n");
  left_out_ = 0;
}

}  // namespace brivane
