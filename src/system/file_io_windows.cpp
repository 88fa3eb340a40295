// On the C runtime's descriptors, which PrepareConsole sets to binary mode for the standard
// streams and the file functions open in binary mode: bytes go through unchanged.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "system/file_io.h"

namespace brivane {
namespace {

// The runtime's reads and writes count in unsigned int.
constexpr std::size_t kMaxTransfer = 1u << 30;

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto size = static_cast<unsigned>(std::min(data.size(), kMaxTransfer));
    int n = ::_write(fd, data.data(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<std::size_t, int> ReadSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    int n = ::_read(fd, buffer, static_cast<unsigned>(std::min(size, kMaxTransfer)));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

int CloseDescriptor(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

}  // namespace brivane
