#include "deploy/settings.h"

#include "base/text.h"
#include "base/url.h"

namespace brivane {

void Settings::NormalizeVcenterAddress() {
  std::string_view uri = vcenter_address;
  if (uri.ends_with("/sdk")) uri.remove_suffix(4);
  // "https://http://vc" must not leave "http://" behind: that would reach vCenter in clear.
  uri = WithoutWebSchemes(uri);
  // Then line breaks anywhere in it (a settings file written on Windows) are dropped.
  vcenter_address = ReplaceAllChar(ReplaceAllChar(uri, '\n'), '\r');
}

std::vector<SettingsSecret> SecretsOf(const Settings& conf) {
  std::vector<SettingsSecret> secrets;
  for (const SettingsMember& member : kSettingsMembers) {
    if (!member.secret || (conf.*member.secret).empty()) continue;
    const std::string_view user = member.secret == &Settings::password ? conf.username : std::string_view();
    secrets.push_back({(conf.*member.secret).View(), user});
  }
  return secrets;
}

}  // namespace brivane
