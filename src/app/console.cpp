#include "app/console.h"

#include <algorithm>
#include <memory>

#include "base/text.h"

namespace brivane {
namespace {

// Where the last character of text starts: the start of a UTF-8 sequence that ends the text, or
// the last byte when the text does not end in one.
std::size_t lastCharacterStart(std::string_view text) {
  for (std::size_t length = 2; length <= 4 && length <= text.size(); ++length) {
    const std::size_t start = text.size() - length;
    auto [rune, decoded] = DecodeRune(text, start);
    if (rune >= 0 && decoded == length) return start;
  }
  return text.empty() ? 0 : text.size() - 1;
}

}  // namespace

Result<std::optional<std::string>> LineReader::Next() {
  if (stopped_) return std::nullopt;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (at_end_) {
      if (buffer_.empty()) {
        stopped_ = true;
        return std::nullopt;
      }
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer_.size() >= kMaxLine) {
      stopped_ = true;
      return Fail("input line too long");
    }
    TRY(readMore());
  }
}

Result<bool> LineReader::AtEnd() {
  if (stopped_) return true;
  while (buffer_.empty() && !at_end_) TRY(readMore());
  return buffer_.empty();
}

Result<void> LineReader::readMore() {
  // Never read past the line limit, so a line found in the buffer always fits it.
  std::size_t old_size = buffer_.size();
  buffer_.resize(kMaxLine);
  auto got = read_(buffer_.data() + old_size, kMaxLine - old_size);
  buffer_.resize(old_size + (got ? *got : 0));
  if (!got) {
    stopped_ = true;
    return Fail(got.error());
  }
  if (*got == 0) at_end_ = true;
  return {};
}

SecretInput ReadSecretLine(const ReadFn& read, int eof_char) {
  SecretInput input;
  for (;;) {
    char c = 0;
    auto got = read(&c, 1);
    if (!got) {
      input.error = got.error();
      return input;
    }
    bool typed_end = *got != 0 && eof_char >= 0 && static_cast<unsigned char>(c) == eof_char;
    if (*got == 0 || typed_end) {
      if (input.text.empty()) {
        input.error = Error{"EOF", ErrorKind::EndOfInput};
        input.typed_end = typed_end;
      }
      return input;
    }
    switch (c) {
      case '\x7f':
      case '\b':
        input.text.erase(lastCharacterStart(input.text));
        break;
      case '\n':
        break;
      case '\r':
        return input;
      default:
        input.text += c;
    }
  }
}

ReadFn Utf8FromUtf16Pieces(ReadUtf16Fn read) {
  struct State {
    ReadUtf16Fn read;
    std::string bytes;      // converted and not handed out yet
    std::size_t taken = 0;  // of bytes
    char16_t high = 0;      // a high surrogate whose pair is still to come
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  state->read = std::move(read);
  return [state](char* buffer, std::size_t size) -> Result<std::size_t> {
    while (state->taken == state->bytes.size() && !state->ended) {
      state->bytes.clear();
      state->taken = 0;
      auto piece = state->read();
      if (!piece) return Fail(piece.error());
      std::u16string units = std::move(*piece);
      if (units.empty()) {
        state->ended = true;
        if (state->high != 0) state->bytes = Utf8FromUtf16(std::u16string(1, state->high));
        state->high = 0;
        break;
      }
      if (state->high != 0) units.insert(units.begin(), state->high);
      state->high = 0;
      if (units.back() >= 0xD800 && units.back() <= 0xDBFF) {
        state->high = units.back();
        units.pop_back();
      }
      state->bytes = Utf8FromUtf16(units);
    }
    const std::size_t n = std::min(size, state->bytes.size() - state->taken);
    state->bytes.copy(buffer, n, state->taken);
    state->taken += n;
    return n;
  };
}

ReadUtf16Fn EndAtTypedEndOfInput(ReadUtf16Fn read_lines) {
  auto at_line_start = std::make_shared<bool>(true);
  auto ended = std::make_shared<bool>(false);
  return [read = std::move(read_lines), at_line_start, ended]() -> Result<std::u16string> {
    if (*ended) return std::u16string();
    TRY_ASSIGN(std::u16string piece, read());
    if (piece.empty() || (*at_line_start && piece.front() == kWindowsEndOfInputKey)) {
      *ended = true;
      return std::u16string();
    }
    *at_line_start = piece.back() == u'\n';
    return piece;
  };
}

SecretInput ReadSecretKeys(const ReadUtf16Fn& read_keys) {
  return ReadSecretLine(Utf8FromUtf16Pieces(read_keys), kWindowsEndOfInputKey);
}

}  // namespace brivane
