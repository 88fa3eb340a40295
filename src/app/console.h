#pragma once
// The operator's console: lines from standard input and hidden input for passwords.
// One implementation per platform (console_posix.cpp); tests use a fake that replays answers.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace brivane {

// What a hidden read gave: the characters typed, and the error that ended it, if any.
// Characters typed before a failure are kept.
struct SecretInput {
  std::string text;
  std::optional<Error> error;
  // The error is the end-of-input key typed before any character: the console itself still
  // works, so the question can be asked again.
  bool typed_end = false;
};

class Console {
 public:
  virtual ~Console() = default;
  // The next line of standard input without its line end; nothing once the input has ended
  // or failed; an error when it could not be read or the line is too long.
  virtual Result<std::optional<std::string>> ReadLine() = 0;
  // One line typed on the terminal, with nothing echoed.
  virtual SecretInput ReadSecret() = 0;
  // Whether standard input is a terminal, where someone can answer the prompts as they come.
  virtual bool IsTerminal() = 0;
  // Whether standard input has nothing more to give: waits for its next bytes or its end, and
  // keeps the bytes for ReadLine. For input that is no terminal, where nobody types meanwhile.
  virtual Result<bool> InputEnded() = 0;
};

// The console on standard input.
std::unique_ptr<Console> NewConsole();

// Sets the standard streams up for the tool, once, first thing in a run. On Windows the
// console takes UTF-8 output (its code page is put back as the process ends) and the streams
// pass bytes as they are, with no line-end translation, so that the tool writes the same bytes
// as on POSIX. Nothing to do on POSIX.
void PrepareConsole();

// Whether the console shows UTF-8 (as the environment's locale names its character set, or as
// the Windows console's output code page is): then marks such as ✓ and ✗ show; otherwise the
// tool writes ASCII.
bool ConsoleShowsUnicode();

// Reads up to size bytes into buffer; 0 means the end of input.
using ReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Splits input into lines at "\n" and drops a "\r" that ends a line. A line with its line end
// may be at most kMaxLine bytes; a longer one is an error. Once stopped (end of input or an
// error) it gives nothing more.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  explicit LineReader(ReadFn read) : read_(std::move(read)) {}
  Result<std::optional<std::string>> Next();
  // Whether Next would give nothing: reads until there is a byte to give or the input ends. A
  // read error is given here, and stops the reader as it stops Next.
  Result<bool> AtEnd();

 private:
  // Reads what comes next onto the buffer: at its end sets at_end_, on an error stops the reader.
  Result<void> readMore();

  ReadFn read_;
  std::string buffer_;
  bool stopped_ = false;
  bool at_end_ = false;
};

// The line editing of hidden input, on a source of single bytes: Backspace (0x7f or 0x08)
// removes the last character (all of its bytes when it is UTF-8), "\n" is ignored, "\r" ends
// the line, eof_char (when not -1) or the end of input ends it too, and the end of input before
// any character is an error.
SecretInput ReadSecretLine(const ReadFn& read, int eof_char = -1);

// What a Windows console hands out of what is typed, in UTF-16: the next piece (a line, part of
// one, or a single key), empty at the end of input, or an error.
using ReadUtf16Fn = std::function<Result<std::u16string>()>;

// The UTF-8 bytes of such pieces, for LineReader and ReadSecretLine: a surrogate pair split
// between two pieces still makes one character, and a surrogate without its pair becomes U+FFFD.
ReadFn Utf8FromUtf16Pieces(ReadUtf16Fn read);

// Ctrl-Z: the key that ends input on a Windows console.
inline constexpr char kWindowsEndOfInputKey = '\x1a';

// Lines as a Windows console's own line editing hands them out: a line that starts with Ctrl-Z
// ends the input, as it does for the system's own programs.
ReadUtf16Fn EndAtTypedEndOfInput(ReadUtf16Fn read_lines);

// Hidden input from a Windows console, one key (UTF-16 unit) per piece: Enter gives "\r",
// Backspace 0x08, and Ctrl-Z ends the input.
SecretInput ReadSecretKeys(const ReadUtf16Fn& read_keys);

}  // namespace brivane
