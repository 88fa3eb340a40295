#include "system/environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;  // POSIX has programs declare it themselves

namespace brivane {

// The bytes as the environment holds them: POSIX gives them no character set of its own.
std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> EnvironmentVariableNames() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    // "NAME=value"; an entry without "=" is a name alone.
    const char* equals = std::strchr(*entry, '=');
    names.emplace_back(*entry, equals ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry));
  }
  return names;
}

bool EnvironmentNamesIgnoreCase() { return false; }

}  // namespace brivane
