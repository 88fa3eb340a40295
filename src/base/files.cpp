#include "base/files.h"

#include <filesystem>
#include <system_error>

namespace brivane {

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error) return Fail(Error{"rename " + from + " to " + to + ": " + error.message()});
  return {};
}

}  // namespace brivane
