// The console on a POSIX terminal: standard input for lines, the terminal itself switched to
// no echo for hidden input.
#include "app/console.h"

#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <string>

#include <cerrno>
#include <cstring>

#include "system/file_io.h"
#include "system/interrupt_signals.h"

namespace brivane {
namespace {

Result<std::size_t> readStdin(char* buffer, std::size_t size) {
  auto n = ReadSome(STDIN_FILENO, buffer, size);
  if (!n) return Fail(std::strerror(n.error()));
  return *n;
}

class PosixConsole final : public Console {
 public:
  Result<std::optional<std::string>> ReadLine() override {
    return lineReader().Next();
  }

  bool IsTerminal() override { return ::isatty(STDIN_FILENO) == 1; }

  Result<bool> InputEnded() override { return lineReader().AtEnd(); }

  SecretInput ReadSecret() override {
    struct termios saved {};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return {"", Error{std::strerror(errno)}};
    struct termios hidden = saved;
    // Byte by byte, no echo and no line editing of the terminal's own; Ctrl-C still interrupts.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    hidden.c_lflag |= ISIG;
    hidden.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    hidden.c_cc[VMIN] = 1;
    hidden.c_cc[VTIME] = 0;
    int eof_char = saved.c_cc[VEOF] == _POSIX_VDISABLE ? -1 : saved.c_cc[VEOF];

    // An interrupt while echo is off first puts the terminal back as it was.
    Interrupts::Action restore =
        ProcessInterrupts().OnInterrupt([saved] { tcsetattr(STDIN_FILENO, TCSANOW, &saved); });
    if (tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) return {"", Error{std::strerror(errno)}};
    SecretInput input = ReadSecretLine(readStdin, eof_char);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return input;
  }

 private:
  // Made on first use, so a run that asks nothing never reads standard input.
  LineReader& lineReader() {
    if (!lines_) lines_ = std::make_unique<LineReader>(readStdin);
    return *lines_;
  }

  std::unique_ptr<LineReader> lines_;
};

}  // namespace

std::unique_ptr<Console> NewConsole() { return std::make_unique<PosixConsole>(); }

// A terminal takes the bytes as written.
void PrepareConsole() {}

bool ConsoleShowsUnicode() {
  // The environment's character set is asked for and the process's own put back, so nothing
  // else of the tool changes with the locale.
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = current ? current : "C";
  if (!std::setlocale(LC_CTYPE, "")) return false;
  const std::string codeset = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, saved.c_str());
  return codeset == "UTF-8";
}

}  // namespace brivane
