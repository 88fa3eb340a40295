#include "app/console.h"

namespace brivane {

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
  }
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
        if (!input.text.empty()) input.text.pop_back();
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

}  // namespace brivane
