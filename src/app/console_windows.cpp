// The console on Windows. Typed text is read as UTF-16 from the console itself (ReadConsoleW)
// and turned into UTF-8, so that what is typed arrives whatever the console's code page; input
// from a pipe or a file is read as bytes, as on POSIX.
#include "app/console_windows.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/console.h"
#include "system/file_io.h"
#include "system/interrupt_signals.h"
#include "system/windows_api.h"

namespace brivane {
namespace {

Result<std::size_t> readStdin(char* buffer, std::size_t size) {
  auto n = ReadSome(kStandardInput, buffer, size);
  if (!n) return Fail(std::strerror(n.error()));
  return *n;
}

HANDLE standardInput() { return reinterpret_cast<HANDLE>(_get_osfhandle(kStandardInput)); }

// Standard input's console mode; false when standard input is not a console.
bool consoleMode(HANDLE input, DWORD& mode) {
  return input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
}

// One read of the console: in line mode a line or a part of one, otherwise up to `units` keys.
ReadUtf16Fn readConsole(HANDLE input, DWORD units) {
  return [input, units]() -> Result<std::u16string> {
    std::u16string text(units, u'\0');
    DWORD got = 0;
    if (!ReadConsoleW(input, text.data(), units, &got, nullptr))
      return Fail(WindowsErrorText(GetLastError()));
    text.resize(got);
    return text;
  };
}

class WindowsConsole final : public Console {
 public:
  Result<std::optional<std::string>> ReadLine() override { return lineReader().Next(); }

  SecretInput ReadSecret() override {
    HANDLE input = standardInput();
    DWORD saved = 0;
    // A pipe or a file cannot hide what it holds: as on POSIX, where the terminal's settings
    // cannot be read then, there is no hidden input.
    if (!consoleMode(input, saved)) return {"", Error{"standard input is not a console"}};
    // An interrupt while echo is off first puts the console back as it was.
    Interrupts::Action restore =
        ProcessInterrupts().OnInterrupt([input, saved] { SetConsoleMode(input, saved); });
    if (!SetConsoleMode(input, HiddenInputMode(saved))) return {"", Error{WindowsErrorText(GetLastError())}};
    SecretInput typed = ReadSecretKeys(readConsole(input, 1));
    SetConsoleMode(input, saved);
    return typed;
  }

  bool IsTerminal() override {
    DWORD mode = 0;
    return consoleMode(standardInput(), mode);
  }

  Result<bool> InputEnded() override { return lineReader().AtEnd(); }

 private:
  // Made on first use, so a run that asks nothing never reads standard input.
  LineReader& lineReader() {
    if (!lines_) {
      HANDLE input = standardInput();
      DWORD mode = 0;
      if (consoleMode(input, mode)) {
        lines_ = std::make_unique<LineReader>(
            Utf8FromUtf16Pieces(EndAtTypedEndOfInput(readConsole(input, LineReader::kMaxLine / 4))));
      } else {
        lines_ = std::make_unique<LineReader>(readStdin);
      }
    }
    return *lines_;
  }

  std::unique_ptr<LineReader> lines_;
};

}  // namespace

std::unique_ptr<Console> NewConsole() { return std::make_unique<WindowsConsole>(); }

void PrepareConsole() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Bytes as written: no CR added before LF on the way out, none taken away on the way in.
    for (int fd : {kStandardInput, kStandardOutput, kStandardError}) (void)_setmode(fd, _O_BINARY);
    const UINT previous = GetConsoleOutputCP();
    if (previous != 0 && previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
      AtProcessEnd([previous] { SetConsoleOutputCP(previous); });
  });
}

bool ConsoleShowsUnicode() { return GetConsoleOutputCP() == CP_UTF8; }

}  // namespace brivane
