#include <optional>
#include <string>

#include "system/console_colour.h"
#include "system/environment.h"

namespace brivane {

bool ColourWantedBy(const std::optional<std::string>& no_color, const std::optional<std::string>& term) {
  if (no_color && !no_color->empty()) return false;
  return !(term && *term == "dumb");
}

bool ColourWanted() {
  static const bool wanted = ColourWantedBy(EnvironmentVariable("NO_COLOR"), EnvironmentVariable("TERM"));
  return wanted;
}

}  // namespace brivane
