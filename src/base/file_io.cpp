#include "base/file_io.h"

#include <openssl/crypto.h>

#include <cerrno>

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

int ReadSecretToEnd(int fd, Secret& content, std::size_t limit) {
  char buffer[8192];
  int error = 0;
  for (;;) {
    auto n = ReadSome(fd, buffer, sizeof buffer);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    if (*n > limit - content.size()) {
      error = EFBIG;
      break;
    }
    std::string grown;
    grown.reserve(content.size() + *n);
    grown.append(content.Reveal());
    grown.append(buffer, *n);
    content = Secret(std::move(grown));  // the assignment wipes the shorter copy
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return error;
}

Result<std::string> ReadRestAndClose(int fd, const std::string& path) {
  std::string data;
  int code = ReadToEnd(fd, [&data](std::string_view piece) { data.append(piece); });
  CloseDescriptor(fd);
  if (code != 0) return Fail(SystemError("read", path, code));
  return data;
}

}  // namespace brivane
