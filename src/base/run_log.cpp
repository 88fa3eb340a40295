#include "base/run_log.h"

#include <atomic>
#include <cstdio>
#include <map>

#include "base/build_config.h"
#include "base/console_colour.h"
#include "base/file_lock.h"
#include "base/process_id.h"
#include "base/scope_exit.h"
#include "base/utc_time.h"

namespace brivane {
namespace {

constexpr char kEscape = '\x1b';
constexpr const char* kWhat = "the tool's log file";
// Times in a row that the file at the name may turn out to be another one than was locked.
constexpr int kMostReopens = 100;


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
  const std::string marker = "=== " + UtcText(now, UtcForm::Seconds) + " vcenter-brivane " + BRIVANE_TOOL_VERSION +
                             ", process " + std::to_string(CurrentProcessId()) + " ===\n";
  write(marker, /*own_line=*/true);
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

// Other runs in the same directory may write the same file. The size is checked, the file
// turned over and the text appended while this run holds the lock on the file at the name, and
// that file is the one written: a run never turns over a file that another run has turned over
// already, which would put a new, nearly empty file in the place of the older one.
void RunLog::write(std::string_view text, bool own_line) {
  if (given_up_ || text.empty()) return;
  for (bool turned_over = false;;) {
    if (!holdCurrentFile()) return;
    AtReturn unlock([this] {
      if (lock_) lock_->Unlock();
    });
    // The run's first line starts a line of its own, even after a run that stopped mid-line.
    const std::string line_end = own_line && file_->EndsMidLine() ? "\n" : "";
    auto size = file_->Size();
    if (!size) return giveUp(size.error());
    if (!turned_over && *size > 0 && *size + line_end.size() + text.size() > place_.limit) {
      if (!turnOver()) return;
      turned_over = true;  // the text goes whole into the new file, however long
      continue;
    }
    if (auto written = file_->Append(line_end + std::string(text)); !written) giveUp(written.error());
    return;
  }
}

// Holds the lock on the file that is at the log's name, with file_ open on it: opened afresh
// when another run has turned the file over (or it was removed) since this one last wrote.
bool RunLog::holdCurrentFile() {
  for (int tries = 0; tries < kMostReopens; ++tries) {
    if (!lock_) {
      // Made when absent, and refused when it is not the tool's own, before it is locked.
      auto made = OpenAppendOnlyFile(place_.path, kWhat);
      if (!made) return giveUp(made.error()), false;
      auto opened = OpenFileLock(place_.path);
      if (!opened) return giveUp(opened.error()), false;
      if (!*opened) continue;  // removed meanwhile
      lock_ = std::move(*opened);
      file_.reset();
    }
    // A file system that has no locks still gets the log, turned over as well as it can be
    // without them.
    (void)lock_->Lock();
    auto at_name = FileIdentityAt(place_.path);
    if (!at_name) return giveUp(at_name.error()), false;
    if (*at_name != lock_->Identity()) {
      lock_.reset();
      file_.reset();
      continue;
    }
    if (file_) return true;
    // The name keeps its file while the lock is held: opened now, it is the locked one.
    auto file = OpenAppendOnlyFile(place_.path, kWhat);
    if (!file) return giveUp(file.error()), false;
    file_ = std::move(*file);
    return true;
  }
  giveUp(Error{place_.path + " keeps being replaced by another program"});
  return false;
}

// The full file becomes the older one, replacing it; the next write makes a new file. Under the
// lock on the file at the name.
bool RunLog::turnOver() {
  if (auto renamed = RenameFile(place_.path, OlderRunLogPath(place_.path)); !renamed) {
    giveUp(renamed.error());
    return false;
  }
  lock_.reset();
  file_.reset();
  return true;
}

void RunLog::giveUp(const Error& error) {
  lock_.reset();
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
