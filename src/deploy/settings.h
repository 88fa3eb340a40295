#pragma once
// The run's settings: where vCenter is, who logs in, where the package comes from, and the
// secrets handed to the plug-in. Read and completed by the run flow (app/settings_file.h).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace brivane {

// The settings file in the working directory.
inline constexpr const char* kSettingsFileName = "vmware.json";

// Keystore password used when the keystore prompt is answered with an empty line.
inline constexpr const char* kDefaultKeystorePassword = "quillbay";
// Key shared with the plug-in for encrypting the passwords it is handed (AES-128).
inline constexpr const char* kDefaultEncryptionKey = "Tq4WnR8bYe2JdK6s";

struct Settings {
  std::string username;
  Secret password;
  std::string vcenter_address;
  std::string package_server;
  Secret keystore_password;
  std::string version;
  // Tool settings that vmware.json may override; never printed or logged.
  Secret default_keystore_password = kDefaultKeystorePassword;
  Secret encryption_key = kDefaultEncryptionKey;
  // Optional: a PEM file of CAs trusted on top of the system store, for vCenter and the
  // package server; and the SHA-1 fingerprint the package server's certificate must have
  // (upper-case hex pairs joined by ":" once the settings are checked).
  std::string ca_file;
  std::string server_thumbprint;

  // The vCenter address as every later step uses and shows it: a final "/sdk" and any "http://"
  // or "https://" prefixes (in any letter case) removed, then every line break.
  void NormalizeVcenterAddress();
};

// A member of vmware.json and the setting it holds: a plain text or a secret.
struct SettingsMember {
  std::string_view name;
  std::string Settings::*text = nullptr;
  Secret Settings::*secret = nullptr;
  bool keeps_default = false;  // an empty text in the file leaves the tool's default in place

  std::string_view View(const Settings& conf) const { return text ? conf.*text : (conf.*secret).View(); }
  void Assign(Settings& conf, std::string value) const {
    if (text)
      conf.*text = std::move(value);
    else
      conf.*secret = std::move(value);
  }
};

// The members of vmware.json, in the order the tool lists them.
inline constexpr SettingsMember kSettingsMembers[] = {
    {"username", &Settings::username},
    {"password", nullptr, &Settings::password},
    {"uri", &Settings::vcenter_address},
    {"server", &Settings::package_server},
    {"keystore", nullptr, &Settings::keystore_password},
    {"version", &Settings::version},
    {"defaultKeystorePassword", nullptr, &Settings::default_keystore_password, true},
    {"encryptionKey", nullptr, &Settings::encryption_key, true},
    {"caFile", &Settings::ca_file},
    {"serverThumbprint", &Settings::server_thumbprint},
};

// A secret of the settings and the user name that logs in with it: the username for the password,
// empty for the others.
struct SettingsSecret {
  std::string_view value;
  std::string_view user;
};

// Every secret of the settings (the password, both keystore passwords and the encryption key),
// valid while conf lives; empty ones left out.
std::vector<SettingsSecret> SecretsOf(const Settings& conf);

}  // namespace brivane
