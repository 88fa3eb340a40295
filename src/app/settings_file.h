#pragma once
// The settings file (vmware.json), the prompts that complete the settings, and the checks they
// must pass before any connection is made. The settings from the environment, which come between
// the file and the command line, are in settings_environment.h, included here for the run flow.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings_environment.h"
#include "base/error.h"
#include "deploy/settings.h"
#include "support/settings_sources.h"
#include "tls/trust_store.h"

namespace brivane {

class Console;

// The settings that must hold before any connection is made: the encryption key's length, the
// server thumbprint's form (normalised in place), and the vCenter address and package server as
// far as they are known. Errors (of kind Settings) name the setting where it was given, its
// member in vmware.json or its variable, never its value.
Result<void> CheckSettings(Settings& conf, const SettingsSources& sources = SettingsSources());

// The CAs trusted for vCenter and the package server: the system's and those of the caFile
// setting's file. A file that cannot be used is an error (of kind Settings) naming the setting
// where it was given and why; from the environment, the file shows as $BRIVANE_CA_FILE.
Result<std::shared_ptr<const TrustStore>> LoadTrustedCas(const Settings& conf, const SettingsSources& sources);

// A vCenter address may name no scheme but http or https (vCenter is always reached over
// https) and carries no user name or password. place, when given, is where the address was set
// (its variable), for the message.
Result<void> CheckVcenterAddress(std::string_view address, std::string_view place = {});

// A SHA-1 fingerprint as 40 hex digits, with or without ":" between pairs, in any case, as
// upper-case pairs joined by ":"; nothing when it is not one.
std::optional<std::string> NormalizeThumbprint(std::string_view text);

// The settings of vmware.json in the working directory: none when it is absent (the prompts ask
// for them), what could be decoded when it does not decode. A file that another user could have
// written, or no regular file, is an error naming it and why.
Result<std::shared_ptr<Settings>> ReadSettingsFile();
// The sources of settings as ReadSettingsFile gives them: every member that holds anything but
// the tool's default came from the file.
SettingsSources SourcesOfSettingsFile(const Settings& conf);
// The decoding ReadSettingsFile applies to the file's content, without any I/O (for the fuzz targets).
Result<void> DecodeSettingsFile(std::string_view content, Settings& conf);
// Asks for the vCenter address, username, password and keystore password where they are
// missing. When standard input is no terminal and ends while one is missing (the keystore
// password aside, which has its default), nobody can answer: the error (of kind Settings) names
// every setting still missing and where each can be given.
// The settings answered at a prompt are marked so in sources, when given.
Result<void> AskForMissingSettings(Settings& conf, Console& console, SettingsSources* sources = nullptr);
void PrintSettings(const Settings& conf);

}  // namespace brivane
