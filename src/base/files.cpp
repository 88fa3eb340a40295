#include "base/files.h"

#include <filesystem>
#include <system_error>

namespace brivane {

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

}  // namespace brivane
