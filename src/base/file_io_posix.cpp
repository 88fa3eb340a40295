#include "base/file_io.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

namespace brivane {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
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
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

int ReadToEnd(int fd, const std::function<void(std::string_view piece)>& take) {
  char buffer[8192];
  int error = 0;
  for (;;) {
    auto n = ReadSome(fd, buffer, sizeof buffer);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    take(std::string_view(buffer, *n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return error;
}

}  // namespace brivane
