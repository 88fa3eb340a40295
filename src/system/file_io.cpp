#include "system/file_io.h"

#include <openssl/crypto.h>

#include <cerrno>

namespace brivane {

int ReadToEnd(int fd, const std::function<int(std::string_view piece)>& take) {
  char buffer[8192];
  int error = 0;
  for (;;) {
    auto n = ReadSome(fd, buffer, sizeof buffer);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    if ((error = take(std::string_view(buffer, *n))) != 0) break;
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return error;
}

int ReadSecretToEnd(int fd, Secret& content, std::size_t limit) {
  return ReadToEnd(fd, [&content, limit](std::string_view piece) {
    if (piece.size() > limit - content.size()) return EFBIG;
    std::string grown;
    grown.reserve(content.size() + piece.size());
    grown.append(content.Reveal());
    grown.append(piece);
    content = Secret(std::move(grown));  // the assignment wipes the shorter copy
    return 0;
  });
}

Result<std::string> ReadRestAndClose(int fd, const std::string& path) {
  std::string data;
  int code = ReadToEnd(fd, [&data](std::string_view piece) {
    data.append(piece);
    return 0;
  });
  CloseDescriptor(fd);
  if (code != 0) return Fail(SystemError("read", path, code));
  return data;
}

}  // namespace brivane
