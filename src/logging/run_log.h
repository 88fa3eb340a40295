#pragma once
// The run log: every run appends what it writes to the console to vcenter-brivane.log in the
// working directory, without colour codes and without the run's secrets, so that support can
// read what happened after the terminal is gone. The file turns over at a size limit into
// vcenter-brivane.log.1, so at most two files are ever kept. Runs in the same directory share
// the file: they take turns through a lock on it (FileLock) to turn it over, and a run whose
// file another one turned over goes on in the new file. The log never fails the run: when
// it cannot be written, standard error says so once and the run goes on without it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/redaction.h"
#include "system/file_io.h"
#include "system/file_lock.h"
#include "system/files.h"

namespace brivane {

inline constexpr const char* kRunLogFileName = "vcenter-brivane.log";
inline constexpr std::uint64_t kRunLogLimit = 1024 * 1024;

// Where a run log goes; tests give another path and a small limit.
struct RunLogPlace {
  std::string path = kRunLogFileName;
  // A write that would take the file past this starts a new one; the old one is kept as
  // OlderRunLogPath. A single write larger than the limit still goes whole into a new file.
  std::uint64_t limit = kRunLogLimit;
  // Where the one notice of a log that cannot be written goes.
  int notice_fd = kStandardError;
};

// The older file kept beside a run log: its path and ".1".
std::string OlderRunLogPath(const std::string& path);

// The text without the terminal's colour codes and its other escape sequences: control sequences
// (ESC "[" ... final byte), control strings (ESC "]" ... BEL or ESC "\": a window title, say),
// two-byte escapes, and the same in their C1 form (U+009B ...). A lone escape character goes
// alone; all other text stays.
std::string StripColourCodes(std::string_view text);

class RunLog {
 public:
  explicit RunLog(RunLogPlace place = {});
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Opens the file and writes the line that marks the start of a run: its time (UTC), the tool's
  // version and the process id. Never the command line, which may hold a password.
  void Start(std::chrono::system_clock::time_point now);
  // Text as it went to the console (a whole line or a part of one).
  void Append(std::string_view console_text);
  // A line for the file alone, which the console never shows: it starts a line of its own (after
  // a console line cut short, the rest of that line follows it) and is redacted as console text is.
  void AppendOwnLine(std::string_view line);
  // A secret of the run, with the user name that logs in with it if any: from now on replaced in
  // what the file receives (see SecretRedactor).
  void AddSecret(std::string_view secret, std::string_view user = {});

  const RunLogPlace& Place() const { return place_; }

 private:
  void write(std::string_view text, bool own_line = false);
  bool holdCurrentFile();
  bool turnOver();
  void giveUp(const Error& error);

  std::mutex mutex_;
  RunLogPlace place_;
  std::unique_ptr<AppendOnlyFile> file_;
  std::unique_ptr<FileLock> lock_;  // on the same file as file_
  SecretRedactor redactor_;
  bool given_up_ = false;
};

// The run log that console output is copied to (none by default). Set by the entry point.
void SetRunLog(RunLog* log);
RunLog* CurrentRunLog();

// Everything the tool writes to the console goes through here: the text to fd (standard output
// or error) and then to the run log, both under one lock, so that the file holds the lines of
// every thread in the order the console got them. Gives 0 or the errno of the console write.
int WriteToConsole(int fd, std::string_view text);

// A text shown on a terminal after the text of fd's current line, redrawn in place by each call:
// how long a wait has taken, say. Only the terminal shows it: it never reaches the run log, it
// is cut to the terminal's width, and it is taken off the line before anything else is written
// to the console, so that what follows continues the line as printed. Nothing is shown where fd
// is no terminal, or where the line leaves no room. An empty text takes it off the line.
void ShowAfterConsoleLine(int fd, std::string_view text);

}  // namespace brivane
