#pragma once
// The settings file (vmware.json), the prompts that complete the settings, and the checks they
// must pass before any connection is made. The file's decoding is in settings_decode.h and the
// settings from the environment, which come between the file and the command line, in
// settings_environment.h, both included here for the run flow.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings_decode.h"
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
// member in the settings file or its variable, never its value.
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

// The settings file a run reads and what named it: vmware.json in the working directory, else the
// path given by -config, else the one in BRIVANE_CONFIG.
struct SettingsFileChoice {
  std::string path = kSettingsFileName;
  std::string given_by;  // "-config" or "BRIVANE_CONFIG"; empty for vmware.json
};
SettingsFileChoice ChooseSettingsFile(const std::string& config_option,
                                      const EnvironmentLookup& lookup = EnvironmentVariable);

// The settings of the file chosen. An absent vmware.json gives none (the prompts ask for them); an
// absent file that was named, one that another user could have written, no regular file, or one
// that does not decode (DecodeSettingsFile) is an error of kind Settings, after the lines that
// administrators' scripts know. Each member the tool does not know gets a warning.
Result<std::shared_ptr<Settings>> ReadSettingsFile(const SettingsFileChoice& choice = {});
// The sources of settings as ReadSettingsFile gives them: every member that holds anything but
// the tool's default came from the file, whose path they keep for messages.
SettingsSources SourcesOfSettingsFile(const Settings& conf, std::string_view file = kSettingsFileName);
// Asks for the vCenter address, username, password and keystore password where they are
// missing. When standard input is no terminal and ends while one is missing (the keystore
// password aside, which has its default), nobody can answer: the error (of kind Settings) names
// every setting still missing and where each can be given (the settings file of sources, when
// given). The settings answered at a prompt are marked so in sources, when given.
Result<void> AskForMissingSettings(Settings& conf, Console& console, SettingsSources* sources = nullptr);
void PrintSettings(const Settings& conf);

}  // namespace brivane
