#include "base/run_log.h"

#include <atomic>
#include <cstdio>

#include "base/build_config.h"
#include "base/console_colour.h"
#include "base/process_id.h"
#include "base/utc_time.h"

namespace brivane {
namespace {

constexpr char kEscape = '\x1b';

std::atomic<RunLog*> current_run_log{nullptr};

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string OlderRunLogPath(const std::string& path) { return path + ".1"; }

std::string StripColourCodes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kEscape) {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != '[') continue;
    // Parameters and intermediates (0x20-0x3F), up to the final byte (0x40-0x7E).
    std::size_t end = i + 2;
    while (end < text.size() && text[end] >= 0x20 && text[end] <= 0x3F) ++end;
    i = end < text.size() && text[end] >= 0x40 && text[end] <= 0x7E ? end : end - 1;
  }
  return out;
}

RunLog::RunLog(RunLogPlace place) : place_(std::move(place)) {}

void RunLog::Start(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (given_up_ || (!file_ && !open())) return;
  // The run's first line starts a line of its own, even after a run that stopped mid-line.
  std::string marker = file_->EndsMidLine() ? "\n" : "";
  marker += "=== " + UtcText(now, UtcForm::Seconds) + " vcenter-brivane " + BRIVANE_TOOL_VERSION + ", process " +
            std::to_string(CurrentProcessId()) + " ===\n";
  write(marker);
}

void RunLog::Append(std::string_view console_text) {
  std::lock_guard lock(mutex_);
  if (given_up_) return;
  write(redactor_.Apply(StripColourCodes(console_text)));
}

void RunLog::AddSecret(std::string_view secret) {
  std::lock_guard lock(mutex_);
  redactor_.Add(secret);
}

void RunLog::write(std::string_view text) {
  if (given_up_ || text.empty()) return;
  if (!file_ && !open()) return;
  auto size = file_->Size();
  if (!size) return giveUp(size.error());
  if (*size > 0 && *size + text.size() > place_.limit && !turnOver()) return;
  if (auto written = file_->Append(text); !written) giveUp(written.error());
}

bool RunLog::open() {
  auto file = OpenAppendOnlyFile(place_.path, "the tool's log file");
  if (!file) {
    giveUp(file.error());
    return false;
  }
  file_ = std::move(*file);
  return true;
}

// The full file becomes the older one, replacing it, and a new file starts.
bool RunLog::turnOver() {
  file_.reset();
  if (auto renamed = RenameFile(place_.path, OlderRunLogPath(place_.path)); !renamed) {
    giveUp(renamed.error());
    return false;
  }
  return open();
}

void RunLog::giveUp(const Error& error) {
  file_.reset();
  if (given_up_) return;
  given_up_ = true;
  (void)WriteAll(place_.notice_fd, "The run log is not written (" + error.message + "); the run goes on.\n");
}

void SetRunLog(RunLog* log) { current_run_log.store(log); }

RunLog* CurrentRunLog() { return current_run_log.load(); }

int WriteToConsole(int fd, std::string_view text) {
  std::lock_guard lock(consoleMutex());
  int code = ConsoleShowsColour(fd) ? WriteAll(fd, text) : WriteAll(fd, StripColourCodes(text));
  if (RunLog* log = current_run_log.load()) log->Append(text);
  return code;
}

}  // namespace brivane
