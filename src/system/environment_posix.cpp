#include "system/environment.h"

#include <cstdlib>

namespace brivane {

// The bytes as the environment holds them: POSIX gives them no character set of its own.
std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace brivane
