#pragma once
// The run's connection settings: vmware.json, the prompts, the address normalisation.
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace brivane {

class Console;

// Keystore password used when the keystore prompt is answered with an empty line.
inline constexpr const char* DEFAULT_KEYSTORE_PASSWORD = "quillbay";
// Key shared with the plug-in for encrypting the passwords it is handed (AES-128).
inline constexpr const char* ENCRYPTION_KEY = "Tq4WnR8bYe2JdK6s";

struct ConfFile {
  std::string Username;
  std::string Password;
  std::string Uri;
  std::string Server;
  std::string Keystore;
  std::string Version;
  // Tool settings that vmware.json may override; never printed or logged.
  std::string DefaultKeystore = DEFAULT_KEYSTORE_PASSWORD;
  std::string EncryptionKey = ENCRYPTION_KEY;

  void TrimUri();
};

std::shared_ptr<ConfFile> ReadConfFile();
// The decoding ReadConfFile applies to the file's content, without any I/O (for the fuzz targets).
Result<void> DecodeConfFile(std::string_view content, ConfFile& conf);
Result<void> CompleteConfFile(ConfFile& conf, Console& console);
void PrintSettings(const ConfFile& conf);

}  // namespace brivane
