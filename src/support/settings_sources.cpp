#include "support/settings_sources.h"

#include "base/text.h"

namespace brivane {
namespace {

std::optional<std::size_t> indexOf(std::string_view member) {
  for (std::size_t i = 0; i < std::size(kSettingsMembers); ++i) {
    if (kSettingsMembers[i].name == member) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view SettingSourceName(SettingSource source) {
  switch (source) {
    case SettingSource::File:
      return "file";
    case SettingSource::Environment:
    case SettingSource::EnvironmentFile:
      return "environment";
    case SettingSource::Option:
      return "option";
    case SettingSource::Prompt:
      return "prompt";
    case SettingSource::Default:
      break;
  }
  return "default";
}

SettingSource SettingsSources::Of(std::string_view member) const {
  auto index = indexOf(member);
  return index ? sources_[*index] : SettingSource::Default;
}

void SettingsSources::Set(std::string_view member, SettingSource source) {
  if (auto index = indexOf(member)) sources_[*index] = source;
}

std::string SettingsSources::Text() const {
  std::string text;
  for (std::size_t i = 0; i < std::size(kSettingsMembers); ++i) {
    if (i > 0) text += ", ";
    text += std::string(kSettingsMembers[i].name) + "=" + std::string(SettingSourceName(sources_[i]));
  }
  if (file_ != kSettingsFileName) text += "; settings file: " + EscapeControlCharacters(file_);
  return text;
}

}  // namespace brivane
