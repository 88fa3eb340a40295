#include "base/run_log.h"

#include <atomic>
#include <cstdio>
#include <map>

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

// The console's current lines and the text shown after one of them; under consoleMutex.
struct ConsoleLines {
  static constexpr std::size_t kLongest = 4096;  // longer lines are not followed: nothing is shown after them
  std::map<int, std::string> current;  // what each console stream got after its last line end
  int shown_fd = -1;       // where a text is shown after the line, -1: nowhere
  std::size_t shown_columns = 0;
  int columns = 0;  // the terminal's width when the text was shown

  std::string* Current(int fd) { return &current[fd]; }

  void Follow(int fd, std::string_view text) {
    std::string* line = Current(fd);
    if (auto end = text.rfind('\n'); end != std::string_view::npos) {
      line->assign(text.substr(end + 1));
    } else {
      line->append(text);
    }
    if (line->size() > kLongest) line->assign(kLongest + 1, ' ');
  }
};

ConsoleLines& consoleLines() {
  static ConsoleLines lines;
  return lines;
}

// Columns a text takes on a terminal: its characters, without colour codes.
std::size_t columnsOf(std::string_view text) {
  std::size_t columns = 0;
  for (unsigned char c : StripColourCodes(text)) {
    if ((c & 0xC0) != 0x80) ++columns;
  }
  return columns;
}

// The first characters of text that fit in columns.
std::string_view cutToColumns(std::string_view text, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == columns) return text.substr(0, i);
  }
  return text;
}

// Takes the shown text off its line: the line written again from its start, blanks over the rest
// of the width (also over whatever the terminal echoed there, a "^C"), and back to the line's end.
void takeOffLine(ConsoleLines& lines) {
  if (lines.shown_fd < 0) return;
  const std::string& line = *lines.Current(lines.shown_fd);
  const std::size_t used = columnsOf(line);
  const std::size_t blanks = static_cast<std::size_t>(lines.columns) > used + 1 ? lines.columns - used - 1 : 0;
  (void)WriteAll(lines.shown_fd, "\r" + line + std::string(blanks, ' ') + "\r" + line);
  lines.shown_fd = -1;
  lines.shown_columns = 0;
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

void RunLog::AddSecret(std::string_view secret, std::string_view user) {
  std::lock_guard lock(mutex_);
  redactor_.Add(secret, user);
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
  ConsoleLines& lines = consoleLines();
  takeOffLine(lines);
  int code = ConsoleShowsColour(fd) ? WriteAll(fd, text) : WriteAll(fd, StripColourCodes(text));
  lines.Follow(fd, text);
  if (RunLog* log = current_run_log.load()) log->Append(text);
  return code;
}

void ShowAfterConsoleLine(int fd, std::string_view text) {
  std::lock_guard lock(consoleMutex());
  ConsoleLines& lines = consoleLines();
  if (lines.shown_fd != fd) takeOffLine(lines);
  const std::string* line = lines.Current(fd);
  const int columns = line ? TerminalColumns(fd) : 0;
  const std::size_t used = line ? columnsOf(*line) : 0;
  if (text.empty() || columns <= 0 || used + 1 >= static_cast<std::size_t>(columns)) {
    takeOffLine(lines);
    return;
  }
  // The last column stays free: a terminal that reaches it may wrap, and "\r" would then not
  // find the line's start.
  const std::string_view fitting = cutToColumns(text, columns - used - 1);
  const std::size_t width = columnsOf(fitting);
  const std::size_t blanks =
      lines.shown_fd == fd && lines.shown_columns > width ? lines.shown_columns - width : 0;
  const std::string drawn = "\r" + *line + std::string(fitting);
  (void)WriteAll(fd, drawn + std::string(blanks, ' ') + (blanks ? drawn : ""));
  lines.shown_fd = fd;
  lines.shown_columns = width;
  lines.columns = columns;
}

}  // namespace brivane
