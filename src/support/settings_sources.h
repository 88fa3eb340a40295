#pragma once
// Where each setting of a run came from. The run log and the support bundle name the source of
// every setting, so that support can tell a value from vmware.json from one in the environment
// or on the command line without seeing any value.
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "deploy/settings.h"

namespace brivane {

enum class SettingSource {
  Default,          // never given: the tool's own value, or none
  File,             // the settings file: vmware.json, or the one -config or BRIVANE_CONFIG names
  Environment,      // its BRIVANE_ variable
  EnvironmentFile,  // the file its BRIVANE_..._FILE variable names (the secrets that have one)
  Option,           // the command line (-dev for the package server)
  Prompt,           // answered at a prompt
};

// "default", "file", "environment", "option" or "prompt": as the run log and settings.json
// write it. A secret read from the file a variable names came from the environment.
std::string_view SettingSourceName(SettingSource source);

// The source of each member of kSettingsMembers, by the member's name in vmware.json. A name
// that is no member has no source: it reads as Default and cannot be set.
class SettingsSources {
 public:
  SettingSource Of(std::string_view member) const;
  void Set(std::string_view member, SettingSource source);

  // The settings file of the run, as given: vmware.json unless another was named.
  const std::string& File() const { return file_; }
  void SetFile(std::string path) { file_ = std::move(path); }

  // "username=file, password=environment, ...": every member in the table's order; then
  // "; settings file: <path>" when the file was not vmware.json.
  std::string Text() const;

 private:
  std::array<SettingSource, std::size(kSettingsMembers)> sources_{};
  std::string file_ = kSettingsFileName;
};

}  // namespace brivane
