#include "app/console.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace brivane {
namespace {

// A byte source that hands out its text in pieces of at most `chunk` bytes, then optionally fails.
ReadFn source(std::string text, std::size_t chunk = 1 << 20, bool fail_at_end = false) {
  auto offset = std::make_shared<std::size_t>(0);
  return [text = std::move(text), chunk, fail_at_end, offset](char* buffer, std::size_t size) -> Result<std::size_t> {
    if (*offset == text.size()) {
      if (fail_at_end) return Fail("Input/output error");
      return std::size_t{0};
    }
    std::size_t n = std::min({size, chunk, text.size() - *offset});
    text.copy(buffer, n, *offset);
    *offset += n;
    return n;
  };
}

// Every result until the reader reports the end (or after an error, one more call).
std::vector<std::string> drain(LineReader& reader) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    auto line = reader.Next();
    if (!line) {
      out.push_back("error: " + line.error().message);
      continue;
    }
    if (!*line) return out;
    out.push_back(**line);
  }
  ADD_FAILURE() << "reader never stopped";
  return out;
}

TEST(LineReader, SplitsLinesAndStopsForGood) {
  const std::string max_line(LineReader::kMaxLine - 1, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::size_t chunk;
    bool fail_at_end;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines and empty lines", "a\n\nb\n", 1 << 20, false, {"a", "", "b"}},
      {"carriage return before the line end is dropped", "a\r\nb\rc\r\n\r\n", 1 << 20, false, {"a", "b\rc", ""}},
      {"last line without a line end", "a\nlast\r", 1 << 20, false, {"a", "last"}},
      {"one byte at a time", "host\r\nuser\n", 1, false, {"host", "user"}},
      {"empty input", "", 1 << 20, false, {}},
      {"longest line fits with its line end", max_line + "\nnext\n", 4096, false, {max_line, "next"}},
      {"one byte more is too long", max_line + "a\nnext\n", 4096, false, {"error: input line too long"}},
      {"read error after a line", "a\nb", 1 << 20, true, {"a", "error: Input/output error"}},
  };
  for (const auto& c : cases) {
    LineReader reader(source(c.input, c.chunk, c.fail_at_end));
    auto lines = drain(reader);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]) << c.name << " line " << i;
    auto after = reader.Next();
    EXPECT_TRUE(after && !*after) << c.name << ": a stopped reader gives nothing more";
  }
}

// Asking whether the input has ended loses nothing of it: what it read waits for Next.
TEST(LineReader, AtEndReadsAheadAndKeepsWhatItRead) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t chunk;
    bool fail_at_end;
    std::vector<std::string> answers;  // AtEnd before each Next: "end", "more" or the error
    std::vector<std::string> lines;
  } cases[] = {
      {"empty input", "", 1 << 20, false, {"end"}, {}},
      {"lines, then the end", "host\nuser\n", 1, false, {"more", "more", "end"}, {"host", "user"}},
      {"a last line without its end", "a\nb", 1 << 20, false, {"more", "more", "end"}, {"a", "b"}},
      {"blank lines are input too", "\n\n", 1 << 20, false, {"more", "more", "end"}, {"", ""}},
      {"read error", "a\n", 1 << 20, true, {"more", "Input/output error", "end"}, {"a"}},
  };
  for (const auto& c : cases) {
    LineReader reader(source(c.input, c.chunk, c.fail_at_end));
    std::vector<std::string> answers, lines;
    for (int guard = 0; guard < 10; ++guard) {
      auto ended = reader.AtEnd();
      answers.push_back(!ended ? ended.error().message : *ended ? "end" : "more");
      if (ended && *ended) break;
      auto line = reader.Next();
      if (line && *line) lines.push_back(**line);
    }
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    auto after = reader.Next();
    EXPECT_TRUE(after && !*after) << c.name << ": nothing after the end";
  }
}

TEST(ReadSecretLine, EditsAndEndsTheLine) {
  struct Case {
    const char* name;
    std::string input;
    bool fail_at_end;
    std::string text;
    std::optional<std::string> error;
    bool typed_end = false;
  } cases[] = {
      {"enter ends", "s3cret\rignored", false, "s3cret", {}},
      {"line feed is ignored", "a\nb\r", false, "ab", {}},
      {"delete and backspace remove the last character", "abx\x7f" "c\b\bd\r", false, "ad", {}},
      {"backspace on nothing", "\x7f\bz\r", false, "z", {}},
      {"backspace removes all bytes of a UTF-8 character", "a\xc3\xa9\x7f\xe2\x82\xac\b\r", false, "a", {}},
      {"backspace removes one byte that is not UTF-8", "a\xa3\xa3\x7f\r", false, "a\xa3", {}},
      {"end of input after characters", "abc", false, "abc", {}},
      {"end of input before any character", "", false, "", "EOF"},
      {"end-of-file character after characters", "ab\x04zz", false, "ab", {}},
      {"end-of-file character first", "\x04", false, "", "EOF", true},
      {"read failure keeps what came before", "ab", true, "ab", "Input/output error"},
      {"read failure before any character", "", true, "", "Input/output error"},
  };
  for (const auto& c : cases) {
    auto input = ReadSecretLine(source(c.input, 1 << 20, c.fail_at_end), 0x04);
    EXPECT_EQ(input.text, c.text) << c.name;
    EXPECT_EQ(input.typed_end, c.typed_end) << c.name;
    EXPECT_EQ(input.error.has_value(), c.error.has_value()) << c.name;
    if (input.error && c.error) {
      EXPECT_EQ(input.error->message, *c.error) << c.name;
    }
  }
}

// The locale names the console's character set; LC_ALL wins over LC_CTYPE and LANG. The
// process's own locale stays as it was.
TEST(ConsoleShowsUnicode, WhenTheLocaleIsUtf8) {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  struct {
    const char* variable;
    const char* value;
    bool unicode;
  } cases[] = {{"LANG", "C.UTF-8", true}, {"LANG", "C", false}, {"LC_ALL", "POSIX", false}, {"LC_CTYPE", "C.UTF-8", true}};
  for (const auto& c : cases) {
    setenv(c.variable, c.value, 1);
    EXPECT_EQ(ConsoleShowsUnicode(), c.unicode) << c.variable << "=" << c.value;
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
    unsetenv(c.variable);
  }
  for (std::size_t i = 0; i < saved.size(); ++i)
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
}

}  // namespace
}  // namespace brivane
