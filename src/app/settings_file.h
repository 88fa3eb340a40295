#pragma once
// The settings file (vmware.json), the prompts that complete the settings, and the checks they
// must pass before any connection is made.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "deploy/settings.h"

namespace brivane {

class Console;

// The settings that must hold before any connection is made: the encryption key's length, the
// server thumbprint's form (normalised in place), the CA file, and the vCenter address and
// package server as far as they are known. Errors name the setting, never its value.
Result<void> CheckSettings(Settings& conf);

// A vCenter address may name no scheme but http or https (vCenter is always reached over
// https) and carries no user name or password.
Result<void> CheckVcenterAddress(std::string_view address);

// A SHA-1 fingerprint as 40 hex digits, with or without ":" between pairs, in any case, as
// upper-case pairs joined by ":"; nothing when it is not one.
std::optional<std::string> NormalizeThumbprint(std::string_view text);

// The settings of vmware.json in the working directory: none when it is absent (the prompts ask
// for them), what could be decoded when it does not decode. A file that another user could have
// written, or no regular file, is an error naming it and why.
Result<std::shared_ptr<Settings>> ReadSettingsFile();
// The decoding ReadSettingsFile applies to the file's content, without any I/O (for the fuzz targets).
Result<void> DecodeSettingsFile(std::string_view content, Settings& conf);
Result<void> AskForMissingSettings(Settings& conf, Console& console);
void PrintSettings(const Settings& conf);

}  // namespace brivane
