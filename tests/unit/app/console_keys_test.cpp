// What a Windows console hands out of what is typed (UTF-16 pieces) turned into the tool's
// lines and hidden input. Pure functions: they run on every platform.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"

namespace brivane {
namespace {

// Hands out the pieces in turn, then the end of input (or a failure).
ReadUtf16Fn pieces(std::vector<std::u16string> list, bool fail_at_end = false) {
  auto next = std::make_shared<std::size_t>(0);
  return [list = std::move(list), next, fail_at_end]() -> Result<std::u16string> {
    if (*next < list.size()) return list[(*next)++];
    if (fail_at_end) return Fail("The handle is invalid");
    return std::u16string();
  };
}

// Single keys, as hidden input reads them.
ReadUtf16Fn keys(const std::u16string& typed, bool fail_at_end = false) {
  std::vector<std::u16string> list;
  for (char16_t unit : typed) list.emplace_back(1, unit);
  return pieces(std::move(list), fail_at_end);
}

std::string readAll(const ReadFn& read, std::size_t chunk) {
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    std::string buffer(chunk, '\0');
    auto got = read(buffer.data(), buffer.size());
    if (!got) return out + "<error: " + got.error().message + ">";
    if (*got == 0) return out;
    out.append(buffer, 0, *got);
  }
  ADD_FAILURE() << "the source never ended";
  return out;
}

TEST(Utf8FromUtf16Pieces, JoinsSurrogatesAcrossPieces) {
  const char16_t high = 0xD83D;
  const char16_t low = 0xDE00;  // with high: U+1F600
  struct Case {
    const char* name;
    std::vector<std::u16string> pieces;
    std::string bytes;
  } cases[] = {
      {"ASCII and BMP text", {u"abc", u"\u00e9\u20ac"}, "abc\xc3\xa9\xe2\x82\xac"},
      {"a pair within a piece", {std::u16string{high, low}}, "\xf0\x9f\x98\x80"},
      {"a pair split between pieces",
       {std::u16string{u'a', high}, std::u16string{low, u'b'}},
       "a\U0001F600b"},
      {"a high surrogate at the end of input", {std::u16string{u'a', high}}, "a\xef\xbf\xbd"},
      {"a high surrogate before another high one",
       {std::u16string{high}, std::u16string{high, low}},
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    // One byte at a time, as hidden input asks, and in large reads, as lines do.
    EXPECT_EQ(readAll(Utf8FromUtf16Pieces(pieces(c.pieces)), 1), c.bytes) << c.name;
    EXPECT_EQ(readAll(Utf8FromUtf16Pieces(pieces(c.pieces)), 4096), c.bytes) << c.name;
  }
  EXPECT_EQ(readAll(Utf8FromUtf16Pieces(pieces({u"ab"}, true)), 1), "ab<error: The handle is invalid>");
}

TEST(EndAtTypedEndOfInput, CtrlZAtTheStartOfALineEndsTheInput) {
  struct Case {
    const char* name;
    std::vector<std::u16string> lines;
    std::vector<std::string> expected;
  } cases[] = {
      {"lines as typed", {u"vc.example\r\n", u"administrator\r\n"}, {"vc.example", "administrator"}},
      {"Ctrl-Z on a line of its own", {u"first\r\n", u"\u001A\r\n", u"never\r\n"}, {"first"}},
      {"Ctrl-Z within a line is text", {u"a\u001Ab\r\n"}, {"a\u001Ab"}},
      {"a long line in parts: Ctrl-Z that starts a part is text", {u"ab", u"\u001A\r\n"}, {"ab\u001A"}},
      {"non-ASCII text", {u"p\u00e4ss\r\n"}, {"p\xc3\xa4ss"}},
  };
  for (const auto& c : cases) {
    LineReader reader(Utf8FromUtf16Pieces(EndAtTypedEndOfInput(pieces(c.lines))));
    std::vector<std::string> lines;
    for (int guard = 0; guard < 10; ++guard) {
      auto line = reader.Next();
      ASSERT_TRUE(line) << c.name << ": " << line.error().message;
      if (!*line) break;
      lines.push_back(**line);
    }
    EXPECT_EQ(lines, c.expected) << c.name;
  }
}

TEST(ReadSecretKeys, EditsTypedKeys) {
  const char16_t high = 0xD83D;
  const char16_t low = 0xDE00;
  struct Case {
    const char* name;
    std::u16string typed;
    bool fail_at_end;
    std::string text;
    std::optional<std::string> error;
    bool typed_end = false;
  } cases[] = {
      {"ASCII then Enter", u"s3cret\rignored", false, "s3cret", {}},
      {"non-ASCII characters", u"\u00e4\u20ac\u4e2d\r", false, "\xc3\xa4\xe2\x82\xac\xe4\xb8\xad", {}},
      {"a surrogate pair", std::u16string{u'a', high, low, u'\r'}, false, "a\xf0\x9f\x98\x80", {}},
      {"Backspace removes a two-byte character", u"ab\u00e4\bc\r", false, "abc", {}},
      {"Backspace removes a three-byte character", u"a\u20ac\b\r", false, "a", {}},
      {"Backspace removes a character of a surrogate pair",
       std::u16string{u'a', high, low, u'\b', u'\r'},
       false,
       "a",
       {}},
      {"Backspace on nothing", u"\b\bz\r", false, "z", {}},
      {"Ctrl-Z first", u"\u001Aabc\r", false, "", "EOF", true},
      {"Ctrl-Z after characters ends the line", u"ab\u001Acd\r", false, "ab", {}},
      {"end of input before any key", u"", false, "", "EOF"},
      {"a failed read keeps what came before", u"ab", true, "ab", "The handle is invalid"},
  };
  for (const auto& c : cases) {
    auto input = ReadSecretKeys(keys(c.typed, c.fail_at_end));
    EXPECT_EQ(input.text, c.text) << c.name;
    EXPECT_EQ(input.typed_end, c.typed_end) << c.name;
    ASSERT_EQ(input.error.has_value(), c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(input.error->message, *c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace brivane
