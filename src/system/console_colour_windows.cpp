// A Windows console shows colour codes once virtual terminal processing is on for its screen
// buffer: asked for once per stream, and the console's mode put back as the process ends, as
// the console outlives the tool.
#include <io.h>
#include <windows.h>

#include <array>
#include <mutex>

#include "system/console_colour.h"
#include "system/file_io.h"
#include "system/interrupt_signals.h"

namespace brivane {
namespace {

bool askForColour(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return true;  // a pipe or a file
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  if (!SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;  // an older console
  AtProcessEnd([handle, mode] { SetConsoleMode(handle, mode); });
  return true;
}

}  // namespace

bool ConsoleShowsColour(int fd) {
  struct Stream {
    std::once_flag once;
    bool shows = true;
  };
  static std::array<Stream, 3> streams;
  if (fd != kStandardOutput && fd != kStandardError && fd != kStandardInput) return askForColour(fd);
  Stream& stream = streams[static_cast<std::size_t>(fd)];
  std::call_once(stream.once, [&stream, fd] { stream.shows = askForColour(fd); });
  return stream.shows;
}

int TerminalColumns(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 80;
}

}  // namespace brivane
