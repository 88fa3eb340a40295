// What the run log keeps of console text: the terminal's sequences go whole, whatever form they
// take, and every other character stays.
#include <gtest/gtest.h>

#include <string>

#include "logging/run_log.h"

namespace brivane {
namespace {

TEST(StripColourCodes, RemovesEveryKindOfTerminalSequenceAndNothingElse) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"the tool's colours", "\x1b[31mERROR\x1b[0m and \x1b[1;33mWARN\x1b[m", "ERROR and WARN"},
      {"a window title ended by BEL", "a\x1b]0;owned\x07" "b", "ab"},
      {"a window title ended by ESC \\", "a\x1b]0;owned\x1b\\b", "ab"},
      {"a hyperlink", "\x1b]8;;https://evil.example/\x1b\\click\x1b]8;;\x1b\\", "click"},
      {"a device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"an application program command", "a\x1b_payload\x07" "b", "ab"},
      {"clear screen, cursor home", "\x1b[2J\x1b[Hreport", "report"},
      {"two-byte escapes", "a\x1b" "7b\x1b" "8c\x1b" "cd\x1bMe", "abcde"},
      {"character set selection", "a\x1b(Bb\x1b)0c", "abc"},
      {"C1 control sequence in UTF-8", "a\xC2\x9B" "2Jb", "ab"},
      {"C1 window title in UTF-8", "a\xC2\x9D" "0;owned\xC2\x9C" "b", "ab"},
      {"C1 window title ended by BEL", "a\xC2\x9D" "0;owned\x07" "b", "ab"},
      {"8-bit control sequence", "a\x9B" "31mb", "ab"},
      {"8-bit window title", "a\x9D" "0;owned\x9C" "b", "ab"},
      {"another C1 control", "a\xC2\x85" "b\x84" "c", "abc"},
      {"a window title never ended: only its start goes", "a\x1b]0;title", "a0;title"},
      {"a lone escape, then a space", "a lone \x1b escape", "a lone  escape"},
      {"ends on an escape", "end \x1b", "end "},
      {"a control sequence cut short", "cut \x1b[12", "cut "},
      {"line ends, tabs and BEL outside a sequence stay", "a\tb\r\nc\x07", "a\tb\r\nc\x07"},
      {"UTF-8 whose bytes look like C1 controls", "\xE2\x82\xAC \xE2\x9C\x9C \xC5\x93 \xF0\x9F\x98\x80",
       "\xE2\x82\xAC \xE2\x9C\x9C \xC5\x93 \xF0\x9F\x98\x80"},
      {"a title that holds such UTF-8", "\x1b]0;\xE2\x9C\x9C\x07ok", "ok"},
      {"escaped text stays as it is", "label \\x1b]0;owned\\a\\r\\n", "label \\x1b]0;owned\\a\\r\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripColourCodes(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace brivane
