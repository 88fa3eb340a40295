#include "base/file_io.h"

#include <openssl/crypto.h>

namespace brivane {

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
