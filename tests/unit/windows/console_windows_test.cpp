// The Windows console's own part of hidden input; the editing of the keys it hands out is tested
// with the common code (unit/app/console_keys_test.cpp), as Wine's console cannot be typed into.
#include "app/console_windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include "app/console.h"
#include "system/console_colour.h"
#include "system/file_io.h"

namespace brivane {
namespace {

TEST(HiddenInputMode, TurnsOffEchoAndLineEditingButKeepsCtrlC) {
  struct Case {
    const char* name;
    DWORD mode;
    DWORD hidden;
  } cases[] = {
      {"the console's usual mode",
       ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE |
           ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE,
       ENABLE_PROCESSED_INPUT | ENABLE_INSERT_MODE | ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE},
      {"Ctrl-C handling off before", ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT, ENABLE_PROCESSED_INPUT},
      {"already raw", ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT,
       ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT},
  };
  for (const auto& c : cases) EXPECT_EQ(HiddenInputMode(c.mode), c.hidden) << c.name;
}

TEST(ConsoleShowsUnicode, FollowsTheOutputCodePage) {
  // Wine's console may be absent (no console: code page 0); where there is one, the answer
  // follows its code page both ways.
  const UINT before = GetConsoleOutputCP();
  if (before == 0 || !SetConsoleOutputCP(CP_UTF8)) GTEST_SKIP() << "no console whose code page can be set";
  EXPECT_TRUE(ConsoleShowsUnicode());
  if (SetConsoleOutputCP(437)) {
    EXPECT_FALSE(ConsoleShowsUnicode());
  }
  SetConsoleOutputCP(before);
}

// The tool's bytes go out as written, with no CR added before each LF.
TEST(PrepareConsole, PutsTheStandardStreamsInBinaryMode) {
  PrepareConsole();
  for (int fd : {kStandardInput, kStandardOutput, kStandardError}) {
    int previous = _setmode(fd, _O_BINARY);
    if (previous != -1) {
      EXPECT_EQ(previous, _O_BINARY) << "descriptor " << fd;
    }
  }
}

// Redirected output gets the colour codes, as on POSIX: only a console decides otherwise.
TEST(ConsoleShowsColour, WhenWritingToAPipe) {
  int ends[2];
  ASSERT_EQ(_pipe(ends, 4096, _O_BINARY), 0);
  EXPECT_TRUE(ConsoleShowsColour(ends[1]));
  _close(ends[0]);
  _close(ends[1]);
}

}  // namespace
}  // namespace brivane
