#pragma once
// The settings handed to the plug-in after a restart of vsphere-ui, and their encryption.
#include <string>
#include <string_view>

#include "base/error.h"

namespace brivane {

// The body of the plug-in's upload_config request; passwords are already encrypted.
struct HandOffSettings {
  std::string username;
  std::string password;
  std::string version;
  std::string ip;
  std::string keystore;
};

// One compact JSON object, members in field order, "<", ">" and "&" unescaped, and a final "\n".
Result<std::string> MarshalSettings(const HandOffSettings& settings);

// Base64 of a fresh 16-byte vector followed by the text under AES-CFB-128 with the key
// (16, 24 or 32 bytes). Empty text or key gives an empty result; failures are logged and
// give an empty result.
std::string EncryptForPlugin(std::string_view text, std::string_view key);

}  // namespace brivane
