#pragma once
// The run's connection settings: vmware.json, the prompts, the address normalisation.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "secret.h"

namespace brivane {

class Console;

// Keystore password used when the keystore prompt is answered with an empty line.
inline constexpr const char* DEFAULT_KEYSTORE_PASSWORD = "quillbay";
// Key shared with the plug-in for encrypting the passwords it is handed (AES-128).
inline constexpr const char* ENCRYPTION_KEY = "Tq4WnR8bYe2JdK6s";

struct ConfFile {
  std::string Username;
  Secret Password;
  std::string Uri;
  std::string Server;
  Secret Keystore;
  std::string Version;
  // Tool settings that vmware.json may override; never printed or logged.
  Secret DefaultKeystore = DEFAULT_KEYSTORE_PASSWORD;
  Secret EncryptionKey = ENCRYPTION_KEY;
  // Optional: a PEM file of CAs trusted on top of the system store, for vCenter and the
  // package server; and the SHA-1 fingerprint the package server's certificate must have
  // (upper-case hex pairs joined by ":" once the settings are checked).
  std::string CaFile;
  std::string ServerThumbprint;

  // Removes a final "/sdk" and any "http://" or "https://" prefixes, in any letter case.
  void TrimUri();
};

// The settings that must hold before any connection is made: the encryption key's length, the
// server thumbprint's form (normalised in place), the CA file, and the vCenter address and
// package server as far as they are known. Errors name the setting, never its value.
Result<void> CheckSettings(ConfFile& conf);

// A vCenter address may name no scheme but http or https (vCenter is always reached over
// https) and carries no user name or password.
Result<void> CheckVcenterAddress(std::string_view address);

// A SHA-1 fingerprint as 40 hex digits, with or without ":" between pairs, in any case, as
// upper-case pairs joined by ":"; nothing when it is not one.
std::optional<std::string> NormalizeThumbprint(std::string_view text);

std::shared_ptr<ConfFile> ReadConfFile();
// The decoding ReadConfFile applies to the file's content, without any I/O (for the fuzz targets).
Result<void> DecodeConfFile(std::string_view content, ConfFile& conf);
Result<void> CompleteConfFile(ConfFile& conf, Console& console);
void PrintSettings(const ConfFile& conf);

}  // namespace brivane
