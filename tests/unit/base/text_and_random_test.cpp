#include "base/random.h"
#include "base/text.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(RandomNumber, IsNeverNegative) {
  for (int i = 0; i < 10000; ++i) EXPECT_GE(RandomNumber(), 0);
}

TEST(ReplaceAllChar, RemovesEveryOccurrence) {
  struct Case { const char* in; char c; const char* out; } cases[] = {
      {"vc.example\r\n", '\n', "vc.example\r"},
      {"v\nc\n", '\n', "vc"},
      {"", '\r', ""},
      {"\r\r", '\r', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAllChar(c.in, c.c), c.out) << "input: " << c.in;
}

// Windows hands out and takes text as UTF-16: both ways round, with what cannot be converted
// replaced rather than dropped.
TEST(Utf16, ConvertsBothWays) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"ASCII", u"vc.example", "vc.example"},
      {"two-byte and three-byte characters", u"p\u00e4ss\u20ac", "p\xc3\xa4ss\xe2\x82\xac"},
      {"a surrogate pair", u"a\U0001F600b", "a\U0001F600b"},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8FromUtf16(c.utf16), c.utf8) << c.name;
    EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16) << c.name;
  }

  struct OneWay {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } lone[] = {
      {"high surrogate at the end", std::u16string(u"a") + char16_t(0xD83D), "a\xef\xbf\xbd"},
      {"low surrogate alone", std::u16string(1, char16_t(0xDE00)) + u"b", "\uFFFDb"},
      {"two high surrogates", std::u16string{char16_t(0xD83D), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : lone) EXPECT_EQ(Utf8FromUtf16(c.utf16), c.utf8) << c.name;

  struct Invalid {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } invalid[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"cut sequence at the end", "a\xe2\x82", u"a\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : invalid) EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16) << c.name;
}

// A line made of the tool's own quoting and text from outside: only what could break the line or
// act on the terminal is escaped.
TEST(EscapeControlCharacters, EscapesControlsAndBrokenBytesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Post \"https://vc/sdk\": C:\\path", "Post \"https://vc/sdk\": C:\\path"},
      {"label\r\n  \xE2\x9C\x93 forged", "label\\r\\n  \xE2\x9C\x93 forged"},
      {"404 \x1b]0;owned\x07\x1b[2J", "404 \\x1b]0;owned\\a\\x1b[2J"},
      {"C1 \xC2\x9B" "2J and \xC2\x85", "C1 \\u009b2J and \\u0085"},
      {"broken \xFF\x9B byte", "broken \\xff\\x9b byte"},
      {"tab\tand DEL\x7F", "tab\\tand DEL\\x7f"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brivane
