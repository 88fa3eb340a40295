#include "logging/run_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "file_text.h"
#include "locked_file_swapper.h"
#include "logging/redaction.h"
#include "system/file_lock.h"
#include "temporary_working_directory.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// A temporary file standing in for the console or standard error.
class CapturedFd {
 public:
  CapturedFd() : file_(std::tmpfile()) {}
  ~CapturedFd() { std::fclose(file_); }
  int Fd() const { return fileno(file_); }
  std::string Text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(Fd(), buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
};

// A run log in a directory of its own, with its notices captured.
struct LogFixture {
  explicit LogFixture(std::uint64_t limit = kRunLogLimit)
      : dir("run-log"), path((dir.Path() / kRunLogFileName).string()) {
    place.path = path;
    place.limit = limit;
    place.notice_fd = notices.Fd();
  }
  std::string Older() const { return OlderRunLogPath(path); }

  fakes::TemporaryDirectory dir;
  std::string path;
  CapturedFd notices;
  RunLogPlace place;
};

TEST(StripColourCodes, RemovesTerminalSequencesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"t\t\x1b[34mINFO\x1b[0m\tcaller\tmessage\n", "t\tINFO\tcaller\tmessage\n"},
      {"\x1b[1;31mbold red\x1b[m", "bold red"},
      {"a lone \x1b escape", "a lone  escape"},
      {"cut short \x1b[12", "cut short "},
      {"ends on escape \x1b", "ends on escape "},
      {"Pässwörd-€ \x1b[33mWARN\x1b[0m", "Pässwörd-€ WARN"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripColourCodes(c.in), c.out) << c.in;
}

TEST(SecretRedactor, ReplacesEverySecretInEachFormTheLogWrites) {
  SecretRedactor redactor;
  redactor.Add("Sim-Pass-2024!");
  redactor.Add("quote\"back\\slash");
  redactor.Add("Pass-2024");  // held in the first one: the longer goes whole
  redactor.Add("abc");        // too short to search for
  redactor.Add("dacted");     // held in the replacement itself
  redactor.Add("Q1w2e3");     // overlaps the next one in the text below
  redactor.Add("w2e3r4t5");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"password Sim-Pass-2024! twice Sim-Pass-2024!", "password <redacted> twice <redacted>"},
      {"{\"field\": \"quote\\\"back\\\\slash\"}", "{\"field\": \"<redacted>\"}"},
      {"raw quote\"back\\slash", "raw <redacted>"},
      {"only Pass-2024 here", "only <redacted> here"},
      {"abc stays, abcdef too", "abc stays, abcdef too"},
      {"Sim-Pass-2024! then dacted", "<redacted> then <redacted>"},
      {"overlapping Q1w2e3r4t5 end", "overlapping <redacted> end"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.Apply(c.in), c.out) << c.in;
}

TEST(RunLog, StartsWithTheRunsMarkerThenTheConsoleTextWithoutColours) {
  LogFixture f;
  {
    std::ofstream(f.path) << "an earlier run stopped mid-line";
    ASSERT_EQ(chmod(f.path.c_str(), 0644), 0);
  }
  RunLog log(f.place);
  auto at = std::chrono::sys_days{std::chrono::March / 1 / 2026} + std::chrono::hours(9) +
            std::chrono::minutes(5) + std::chrono::seconds(7) + std::chrono::milliseconds(900);
  log.Start(at);
  log.Append("[Local] Load configurations...");
  log.Append("OK\n");
  log.Append("2026-03-01T09:05:08.000Z\t\x1b[31mERROR\x1b[0m\tapp/run.cpp:1\tFailed\n");

  EXPECT_EQ(ReadFileText(f.path), "an earlier run stopped mid-line\n=== 2026-03-01T09:05:07Z vcenter-brivane " +
                                  std::string(BRIVANE_TOOL_VERSION) + ", process " +
                                  std::to_string(getpid()) +
                                  " ===\n[Local] Load configurations...OK\n"
                                  "2026-03-01T09:05:08.000Z\tERROR\tapp/run.cpp:1\tFailed\n");
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.notices.Text(), "");
}

// A line the console never shows: on a line of its own, redacted like console text.
TEST(RunLog, AnOwnLineStartsALineAndIsRedacted) {
  LogFixture f;
  RunLog log(f.place);
  log.AddSecret("Env-Pass-3");
  log.Append("[Local] Load configurations...");
  log.AppendOwnLine("[Local] Settings from: password=environment Env-Pass-3");
  log.Append("OK\n");
  log.AppendOwnLine("at a line's start");

  EXPECT_EQ(ReadFileText(f.path),
            "[Local] Load configurations...\n[Local] Settings from: password=environment <redacted>\nOK\n"
            "at a line's start\n");
}

TEST(RunLog, NewFileIsOwnerOnlyWhateverTheUmask) {
  LogFixture f;
  mode_t old = umask(0);
  RunLog log(f.place);
  log.Start(std::chrono::system_clock::now());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines of 25 bytes against a limit of 100: every file stays within the limit, no more than the
// two files ever exist, and together they hold the latest lines in order.
TEST(RunLog, TurnsOverAtTheLimitKeepingOneOlderFile) {
  LogFixture f(100);
  RunLog log(f.place);
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "console line, number %03d\n", i);
    ASSERT_EQ(std::string(line).size(), 25u);
    lines.push_back(line);
    log.Append(line);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(f.dir.Path())) names.push_back(entry.path().filename());
    EXPECT_LE(names.size(), 2u);
    EXPECT_LE(fs::file_size(f.path), 100u);
    if (fs::exists(f.Older())) {
      EXPECT_LE(fs::file_size(f.Older()), 100u);
    }
  }
  EXPECT_EQ(ReadFileText(f.Older()), lines[24] + lines[25] + lines[26] + lines[27]);
  EXPECT_EQ(ReadFileText(f.path), lines[28] + lines[29]);
  EXPECT_EQ(f.notices.Text(), "");
}

TEST(RunLog, FullFileFromEarlierRunsTurnsOverAtTheStart) {
  LogFixture f(100);
  std::ofstream(f.path) << std::string(100, 'x') << '\n';
  std::ofstream(f.Older()) << "the oldest, dropped\n";
  RunLog log(f.place);
  log.Start(std::chrono::system_clock::now());
  EXPECT_EQ(ReadFileText(f.Older()), std::string(100, 'x') + "\n");
  EXPECT_THAT(ReadFileText(f.path), ::testing::StartsWith("=== "));
}

TEST(RunLog, ALineLongerThanTheLimitStillGoesWhole) {
  LogFixture f(10);
  RunLog log(f.place);
  log.Append("short\n");
  log.Append("a line far longer than the limit\n");
  EXPECT_EQ(ReadFileText(f.Older()), "short\n");
  EXPECT_EQ(ReadFileText(f.path), "a line far longer than the limit\n");
}

// Whatever is at the name instead of a file of the tool's own is left alone; standard error is
// told once and the run goes on.
TEST(RunLog, RefusesWhatIsNotItsOwnRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const LogFixture&)> plant;
    const char* told;
  } cases[] = {
      {"link to a file",
       [](const LogFixture& f) {
         std::ofstream(f.dir.Path() / "target") << "someone else's\n";
         fs::create_symlink(f.dir.Path() / "target", f.path);
       },
       "a symbolic link"},
      {"dangling link", [](const LogFixture& f) { fs::create_symlink(f.dir.Path() / "nowhere", f.path); },
       "a symbolic link"},
      {"directory", [](const LogFixture& f) { fs::create_directory(f.path); }, "a directory"},
      {"FIFO", [](const LogFixture& f) { ASSERT_EQ(mkfifo(f.path.c_str(), 0600), 0); }, "a FIFO"},
      {"hard link",
       [](const LogFixture& f) {
         std::ofstream(f.dir.Path() / "target") << "someone else's\n";
         fs::create_hard_link(f.dir.Path() / "target", f.path);
       },
       "another name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture f;
    c.plant(f);
    RunLog log(f.place);
    log.Start(std::chrono::system_clock::now());
    log.Append("a console line\n");
    log.Append("another\n");
    EXPECT_THAT(f.notices.Text(), ::testing::MatchesRegex("The run log is not written \\(.*" + f.path + ".*" +
                                                          c.told + ".*\\); the run goes on\\.\n"));
    if (fs::exists(f.dir.Path() / "target")) {
      EXPECT_EQ(ReadFileText(f.dir.Path() / "target"), "someone else's\n");
    }
    EXPECT_FALSE(fs::exists(f.dir.Path() / "nowhere"));  // a link followed would have made it
  }
}

TEST(RunLog, RefusesAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  LogFixture f;
  std::ofstream(f.path) << "another user's\n";
  ASSERT_EQ(chown(f.path.c_str(), 65534, 65534), 0);
  RunLog log(f.place);
  log.Start(std::chrono::system_clock::now());
  log.Append("a console line\n");
  EXPECT_THAT(f.notices.Text(), ::testing::HasSubstr("belongs to another user"));
  EXPECT_EQ(ReadFileText(f.path), "another user's\n");
}

TEST(RunLog, ALinkAtTheOlderNameIsReplacedNotFollowed) {
  LogFixture f(10);
  std::ofstream(f.dir.Path() / "target") << "kept\n";
  fs::create_symlink(f.dir.Path() / "target", f.Older());
  RunLog log(f.place);
  log.Append("first line\n");
  log.Append("second line\n");
  EXPECT_FALSE(fs::is_symlink(f.Older()));
  EXPECT_EQ(ReadFileText(f.Older()), "first line\n");
  EXPECT_EQ(ReadFileText(f.dir.Path() / "target"), "kept\n");
}

// The lines that a history of run logs holds, older file first.
std::vector<std::string> historyLines(const LogFixture& f) {
  std::vector<std::string> lines;
  for (const std::string& path : {f.Older(), f.path}) {
    std::istringstream text(fs::exists(path) ? ReadFileText(path) : "");
    for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
  }
  return lines;
}

// Two runs in one directory write in turns. Each time one turns the file over, the other is
// still on the file that became the older one: it goes on in the new file rather than turning
// that over too, which would put the new, nearly empty file in the older one's place.
TEST(RunLog, TwoRunsInOneDirectoryKeepTheWholeHistory) {
  LogFixture f(100);
  RunLog first(f.place);
  RunLog second(f.place);
  std::vector<std::string> written;
  for (int i = 0; i < 30; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "run %d writes line %03d...\n", i % 2 + 1, i);
    ASSERT_EQ(std::string(line).size(), 25u);
    written.push_back(line);
    (i % 2 == 0 ? first : second).Append(line);
    // Four lines fill a file: the older one holds the four before the current file's.
    const std::size_t kept = written.size() <= 4 ? written.size() : 4 + (written.size() - 1) % 4 + 1;
    ASSERT_EQ(historyLines(f), std::vector<std::string>(written.end() - kept, written.end())) << "after line " << i;
  }
  EXPECT_EQ(f.notices.Text(), "");
}

// The size check and the turn-over wait while another run holds the lock on the file.
TEST(RunLog, TurnsOverOnlyWhileHoldingTheLock) {
  LogFixture f(100);
  RunLog log(f.place);
  for (int i = 0; i < 4; ++i) log.Append("a line of twenty-five...\n");
  auto other_run = LockFileAtPath(f.path, "the run log");
  ASSERT_TRUE(other_run && *other_run);

  std::atomic<bool> appended = false;
  std::thread writer([&] {
    log.Append("the fifth line, in a new\n");
    appended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(appended.load()) << "the run log was written while another run held its lock";
  EXPECT_FALSE(fs::exists(f.Older()));
  other_run->reset();
  writer.join();
  std::string four_lines;
  for (int i = 0; i < 4; ++i) four_lines += "a line of twenty-five...\n";
  EXPECT_EQ(ReadFileText(f.Older()), four_lines);
  EXPECT_EQ(ReadFileText(f.path), "the fifth line, in a new\n");
}

// The lock is taken on the file that passed the checks, never on the name opened again: another
// program that swaps a locked file of its own in and out at the name cannot hold a run up.
TEST(RunLog, NeverWaitsOnTheLockOfAFileSwappedInAtItsName) {
  LogFixture f;
  fakes::LockedFileSwapper other_program(f.path);
  ASSERT_TRUE(other_program.Holding());
  auto runs = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) {
      RunLog log(f.place);
      log.Start(std::chrono::system_clock::now());
      for (int line = 0; line < 10; ++line) log.Append("a line of the run\n");
    }
  });
  const bool ended = runs.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  other_program.Stop();  // lets a run that waits on the other file go on
  runs.wait();
  EXPECT_TRUE(ended) << "a run waited on the lock of another program's file";
}

// Two processes write the same log at once, turning it over again and again: the history kept
// holds every line of each since the older file began, and the older file is one that was full.
TEST(RunLog, TwoProcessesWritingAtOnceLoseNoLine) {
  constexpr int kLines = 1000;
  constexpr std::size_t kLineSize = 25;
  constexpr std::uint64_t kLimit = 20 * kLineSize;
  LogFixture f(kLimit);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int process = 1; process <= 2; ++process) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(go[1]);
      char start;
      (void)!read(go[0], &start, 1);  // both start together, once the parent closes the pipe
      RunLog log(f.place);
      for (int i = 0; i < kLines; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "process %d line %04d.....\n", process, i);
        log.Append(line);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_EQ(f.notices.Text(), "");
  ASSERT_TRUE(fs::exists(f.Older()));
  EXPECT_GT(fs::file_size(f.Older()) + kLineSize, kLimit) << "the older file is one that was not full";
  EXPECT_LE(fs::file_size(f.Older()), kLimit);
  EXPECT_LE(fs::file_size(f.path), kLimit);
  // Each process's lines, from its first that is kept to its last, none missing or repeated.
  std::vector<int> next(3, -1);
  for (const std::string& line : historyLines(f)) {
    int process = 0, number = 0;
    ASSERT_EQ(line.size(), kLineSize) << line;
    ASSERT_EQ(std::sscanf(line.c_str(), "process %d line %d", &process, &number), 2) << line;
    ASSERT_TRUE(process == 1 || process == 2) << line;
    if (next[process] >= 0) {
      EXPECT_EQ(number, next[process]) << "process " << process;
    }
    next[process] = number + 1;
  }
  // A process whose lines are kept has its last one kept too: its later lines were written later
  // still. A process that ended before the older file began has none kept.
  EXPECT_TRUE(next[1] >= 0 || next[2] >= 0);
  for (int process : {1, 2}) {
    if (next[process] >= 0) {
      EXPECT_EQ(next[process], kLines) << "process " << process;
    }
  }
}

// The console keeps the text as written; the file gets it without colours and secrets, in the
// same order across threads.
TEST(WriteToConsole, CopiesToTheRunLogRedactedInConsoleOrder) {
  LogFixture f;
  CapturedFd console;
  RunLog log(f.place);
  SetRunLog(&log);
  log.AddSecret("Keystore-Pass-7");
  WriteToConsole(console.Fd(), "\x1b[34mINFO\x1b[0m key Keystore-Pass-7\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&console, t] {
      for (int i = 0; i < 50; ++i)
        WriteToConsole(console.Fd(), "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& thread : threads) thread.join();
  SetRunLog(nullptr);
  WriteToConsole(console.Fd(), "after the log is gone\n");

  const std::string first = "\x1b[34mINFO\x1b[0m key Keystore-Pass-7\n";
  const std::string last = "after the log is gone\n";
  std::string shown = console.Text();
  ASSERT_THAT(shown, ::testing::StartsWith(first));
  ASSERT_THAT(shown, ::testing::EndsWith(last));
  std::string threads_lines = shown.substr(first.size(), shown.size() - first.size() - last.size());
  std::string expected = "INFO key <redacted>\n" + threads_lines;
  EXPECT_EQ(ReadFileText(f.path), expected);
}

TEST(WriteToConsole, AFailingLogLeavesTheConsoleAsItWas) {
  LogFixture f;
  fs::create_directory(f.path);
  CapturedFd console;
  RunLog log(f.place);
  SetRunLog(&log);
  EXPECT_EQ(WriteToConsole(console.Fd(), "one\n"), 0);
  EXPECT_EQ(WriteToConsole(console.Fd(), "two\n"), 0);
  SetRunLog(nullptr);
  EXPECT_EQ(console.Text(), "one\ntwo\n");
  EXPECT_THAT(f.notices.Text(),
              ::testing::MatchesRegex("The run log is not written \\([^\n]*\\); the run goes on\\.\n"));
}

}  // namespace
}  // namespace brivane

namespace brivane {
namespace {

// A pseudo-terminal of the given width, raw, so that what is written arrives as it is.
struct PseudoTerminal {
  explicit PseudoTerminal(unsigned short columns) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    termios mode{};
    tcgetattr(terminal, &mode);
    cfmakeraw(&mode);
    tcsetattr(terminal, TCSANOW, &mode);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    ioctl(terminal, TIOCSWINSZ, &size);
  }
  ~PseudoTerminal() {
    close(terminal);
    close(master);
  }
  // Everything written so far (the terminal's buffer is far larger than these tests write).
  std::string Drain() {
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  int master = -1;
  int terminal = -1;
};

// The progress after a line is the terminal's alone: redrawn from the line's start, cut to the
// width, taken off before other text continues the line, and never in the run log.
TEST(ShowAfterConsoleLine, RedrawsInPlaceAndLeavesTheLineAsPrinted) {
  LogFixture f;
  RunLog log(f.place);
  SetRunLog(&log);
  PseudoTerminal tty(40);
  WriteToConsole(tty.terminal, "\nWaiting...");
  ShowAfterConsoleLine(tty.terminal, " 0:01 (settling)");
  ShowAfterConsoleLine(tty.terminal, " 0:02 (x)");  // shorter: blanks over the rest
  WriteToConsole(tty.terminal, "<WARN> late\n");
  ShowAfterConsoleLine(tty.terminal, " 0:03 (plug-in not deployed yet: 404 from vCenter)");  // cut to 39 columns
  WriteToConsole(tty.terminal, "OK\n");
  ShowAfterConsoleLine(tty.terminal, " 0:04 (after the line ended)");
  ShowAfterConsoleLine(tty.terminal, "");
  SetRunLog(nullptr);

  const std::string blanks_after_waiting(40 - 1 - 10, ' ');
  EXPECT_EQ(tty.Drain(),
            "\nWaiting..."
            "\rWaiting... 0:01 (settling)"
            "\rWaiting... 0:02 (x)       \rWaiting... 0:02 (x)"
            "\rWaiting..." + blanks_after_waiting + "\rWaiting...<WARN> late\n"
            "\r 0:03 (plug-in not deployed yet: 404 fr"
            "\r" + std::string(39, ' ') + "\rOK\n"
            "\r 0:04 (after the line ended)"
            "\r" + std::string(39, ' ') + "\r");
  EXPECT_EQ(ReadFileText(f.path), "\nWaiting...<WARN> late\nOK\n");
}

TEST(ShowAfterConsoleLine, ShowsNothingWhereThereIsNoTerminalOrNoRoom) {
  CapturedFd piped;
  WriteToConsole(piped.Fd(), "Waiting...");
  ShowAfterConsoleLine(piped.Fd(), " 0:01 (settling)");
  WriteToConsole(piped.Fd(), "OK\n");
  EXPECT_EQ(piped.Text(), "Waiting...OK\n");

  PseudoTerminal narrow(12);
  WriteToConsole(narrow.terminal, "\nWaiting...!");
  ShowAfterConsoleLine(narrow.terminal, " 0:01 (settling)");
  WriteToConsole(narrow.terminal, "OK\n");
  EXPECT_EQ(narrow.Drain(), "\nWaiting...!OK\n");
}

}  // namespace
}  // namespace brivane
