#pragma once
// Text as the tool shows it: UTF-8 decoding, quoting and escaping for the terminal, trimming.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brivane {

// Removes every occurrence of c.
std::string ReplaceAllChar(std::string_view text, char c);

// The text with every occurrence of what replaced by by.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view by);

// The items one after the other, separator between each two: "a, b, c".
template <class Items>
std::string JoinText(const Items& items, std::string_view separator) {
  std::string text;
  bool first = true;
  for (const auto& item : items) {
    if (!first) text += separator;
    text += item;
    first = false;
  }
  return text;
}

// Decodes the UTF-8 sequence at text[i]: its code point and length, or -1 and 1 for a byte
// that does not start a valid one (overlong forms and surrogates included).
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i);

// The text with the escapes of Quote below, without the quotes around it: safe to print on a
// terminal, and unchanged when it is clean printable UTF-8 without quotes or backslashes.
std::string EscapeText(std::string_view text);

// The text in double quotes, escaped as a Go string literal: quotes, backslashes, control
// characters and invalid bytes; valid printable UTF-8 stays as it is.
std::string Quote(std::string_view text);

// The text with control characters (line breaks, the escape that starts a terminal's sequences,
// C1 controls) and bytes that are not UTF-8 escaped as Quote does, and everything else as it is,
// quotes and backslashes included: for a line that holds the tool's own quoting as well as text
// from outside, which must not start a line of its own nor act on the terminal.
std::string EscapeControlCharacters(std::string_view text);

// The text as the content of a JSON string (without the quotes): quotes, backslashes and control
// characters escaped, each byte that is not UTF-8 written as \ufffd.
std::string JsonStringContent(std::string_view text);

// An answer's body as a reason shows it: white space around it dropped, at most max_characters
// characters (cut at a character's boundary, "..." marking the cut), control characters and
// bytes that are not UTF-8 escaped as Quote does; quotes and backslashes stay as they are.
std::string AnswerExcerpt(std::string_view body, std::size_t max_characters = 200);

// The text without Unicode white space at either end (a no-break or ideographic space pasted
// around a typed answer goes too); a byte that is not valid UTF-8 is not space.
std::string TrimSpace(std::string_view text);


// The value of a hexadecimal digit (either case): 0 to 15, or -1 for any other byte.
int HexDigitValue(char c);

// ASCII letters in lower case; every other byte as it is (protocol names, keys, schemes).
std::string AsciiLower(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// UTF-8 from UTF-16, as Windows hands out text; a surrogate without its pair becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);
// UTF-16 from UTF-8, as Windows takes text; a byte that starts no valid character becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);

// A system's message ("Connection refused") as the middle of a line: "connection refused".
std::string LowercaseFirstLetter(std::string_view text);

}  // namespace brivane
