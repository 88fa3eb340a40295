#include "logging/run_log.h"

#include <atomic>
#include <cstdio>
#include <map>

#include "base/build_config.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "system/console_colour.h"
#include "system/file_lock.h"
#include "system/process_id.h"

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

namespace {

// A C1 control (U+0080 to U+009F) at text[i], in UTF-8 or as a lone byte as 8-bit terminals
// read it: its value and length; 0 and 0 for anything else.
std::pair<unsigned char, std::size_t> c1ControlAt(std::string_view text, std::size_t i) {
  auto [rune, length] = DecodeRune(text, i);
  const auto byte = static_cast<unsigned char>(text[i]);
  if (rune >= 0x80 && rune <= 0x9F) return {static_cast<unsigned char>(rune), length};
  if (rune < 0 && byte >= 0x80 && byte <= 0x9F) return {byte, 1};
  return {0, 0};
}

constexpr unsigned char kCsi = 0x9B, kStringTerminator = 0x9C;

// Where a control sequence (CSI) whose parameters start at from ends: after its final byte; when
// it is cut short, at the byte that is neither parameter nor final, which is text again.
std::size_t controlSequenceEnd(std::string_view text, std::size_t from) {
  std::size_t end = from;
  // Parameters and intermediates (0x20-0x3F), up to the final byte (0x40-0x7E).
  while (end < text.size() && text[end] >= 0x20 && text[end] <= 0x3F) ++end;
  return end < text.size() && text[end] >= 0x40 && text[end] <= 0x7E ? end + 1 : end;
}

// Where a control string (OSC, DCS, SOS, PM, APC) whose text starts at from ends: after the BEL
// or string terminator (ESC "\" or ST) that ends it; npos when nothing does.
std::size_t controlStringEnd(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size();) {
    if (text[i] == '\a') return i + 1;
    if (text[i] == kEscape && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    auto [control, length] = c1ControlAt(text, i);
    if (control == kStringTerminator) return i + length;
    i += DecodeRune(text, i).second;
  }
  return std::string_view::npos;
}

}  // namespace

std::string StripColourCodes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A sequence starts with ESC and a byte from "@" to "_", or with the C1 control of the same
    // meaning (ESC "[" is CSI): kind is that control.
    unsigned char kind = 0;
    std::size_t body = i;
    if (text[i] == kEscape) {
      const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next >= 0x40 && next <= 0x5F) {
        kind = static_cast<unsigned char>(next + 0x40);
        body = i + 2;
      } else {
        // Any other escape sequence: intermediates (0x21-0x2F), then a final byte (0x30-0x7E). A
        // lone ESC goes alone, and what follows it (a space even) stays as text.
        std::size_t end = i + 1;
        while (end < text.size() && text[end] >= 0x21 && text[end] <= 0x2F) ++end;
        i = end < text.size() && text[end] >= 0x30 && text[end] <= 0x7E ? end + 1 : i + 1;
        continue;
      }
    } else if (auto [control, length] = c1ControlAt(text, i); length > 0) {
      kind = control;
      body = i + length;
    } else {
      const std::size_t rune_length = DecodeRune(text, i).second;
      out.append(text.substr(i, rune_length));
      i += rune_length;
      continue;
    }
    switch (kind) {
      case kCsi:
        i = controlSequenceEnd(text, body);
        break;
      case 0x90:  // DCS
      case 0x98:  // SOS
      case 0x9D:  // OSC
      case 0x9E:  // PM
      case 0x9F: {  // APC
        // Unterminated, the introducer alone goes: the rest is kept, harmless without it.
        const std::size_t end = controlStringEnd(text, body);
        i = end == std::string_view::npos ? body : end;
        break;
      }
      default:  // a control of its own
        i = body;
    }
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

void RunLog::AppendOwnLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (given_up_) return;
  write(redactor_.Apply(StripColourCodes(line)) + "\n", /*own_line=*/true);
}

void RunLog::AddSecret(std::string_view secret, std::string_view user) {
  std::lock_guard lock(mutex_);
  redactor_.Add(secret, user);
}

// Other runs in the same directory may write the same file. The size is checked, the file
// turned over and the text appended while this run holds the lock on the file at the name, and
// that file is the one written: a run never turns over a file that another run has turned over
// already, which would put a new, nearly empty file in the place of the older one. The new file
// is checked like any other, as another run may have filled it between the turn-over and this
// run's lock on it; only an empty file takes a text longer than the limit.
void RunLog::write(std::string_view text, bool own_line) {
  if (given_up_ || text.empty()) return;
  for (;;) {
    if (!holdCurrentFile()) return;
    AtReturn unlock([this] {
      if (lock_) lock_->Unlock();
    });
    // The run's first line starts a line of its own, even after a run that stopped mid-line.
    const std::string line_end = own_line && file_->EndsMidLine() ? "\n" : "";
    auto size = file_->Size();
    if (!size) return giveUp(size.error());
    if (*size > 0 && *size + line_end.size() + text.size() > place_.limit) {
      if (!turnOver()) return;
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
      // Made when absent, and refused when it is not the tool's own; the lock is on the very file
      // that passed those checks.
      auto opened = OpenOwnFileWithLock(place_.path, kWhat);
      if (!opened) return giveUp(opened.error()), false;
      file_ = std::move(opened->file);
      lock_ = std::move(opened->lock);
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
  int code = ColourWanted() && ConsoleShowsColour(fd) ? WriteAll(fd, text) : WriteAll(fd, StripColourCodes(text));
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
