#include <sys/ioctl.h>
#include <unistd.h>

#include "system/console_colour.h"

namespace brivane {

// Terminals show the codes; anything else gets them as written.
bool ConsoleShowsColour(int) { return true; }

int TerminalColumns(int fd) {
  if (!isatty(fd)) return 0;
  winsize size{};
  // A terminal that does not tell its size is taken as the classic 80 columns.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace brivane
