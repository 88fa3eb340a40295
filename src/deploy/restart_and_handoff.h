#pragma once
// The settings handed to the plug-in after a restart of vsphere-ui, and their encryption.
#include <string>
#include <string_view>

#include "base/error.h"

namespace brivane {

// The body of the plug-in's upload_config request; passwords are already encrypted.
struct VCenterSettings {
  std::string Username;
  std::string Password;
  std::string Version;
  std::string IP;
  std::string Keystore;
};

// One compact JSON object, members in field order, "<", ">" and "&" unescaped, and a final "\n".
Result<std::string> MarshalSettings(const VCenterSettings& settings);

// Base64 of a fresh 16-byte vector followed by the text under AES-CFB-128 with the key
// (16, 24 or 32 bytes). Empty text or key gives an empty result; failures are logged and
// give an empty result.
std::string encrypt(std::string_view text, std::string_view key);

}  // namespace brivane
