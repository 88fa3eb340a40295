#include "app/settings_environment.h"

#include <cctype>

namespace brivane {

std::string EnvironmentVariableOf(std::string_view member) {
  std::string name = "BRIVANE_";
  for (std::size_t i = 0; i < member.size(); ++i) {
    const auto c = static_cast<unsigned char>(member[i]);
    // A capital after a small letter or a digit starts a word: caFile is CA_FILE.
    if (std::isupper(c) && i > 0 &&
        (std::islower(static_cast<unsigned char>(member[i - 1])) ||
         std::isdigit(static_cast<unsigned char>(member[i - 1]))))
      name += '_';
    name += static_cast<char>(std::toupper(c));
  }
  return name;
}

std::string VariableItCameFrom(std::string_view member, const SettingsSources& sources) {
  return sources.Of(member) == SettingSource::Environment ? EnvironmentVariableOf(member) : std::string();
}

std::string SettingPlace(std::string_view member, const SettingsSources& sources) {
  std::string variable = VariableItCameFrom(member, sources);
  return variable.empty() ? std::string(member) + " in " + kSettingsFileName : variable;
}

void ApplyEnvironment(Settings& conf, SettingsSources& sources, const EnvironmentLookup& lookup) {
  for (const SettingsMember& member : kSettingsMembers) {
    // Held as a secret on its way: it may be a password.
    Secret value = lookup(EnvironmentVariableOf(member.name)).value_or(std::string());
    if (value.empty()) continue;
    member.Assign(conf, value.Reveal());
    sources.Set(member.name, SettingSource::Environment);
  }
}

}  // namespace brivane
