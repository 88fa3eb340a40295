#pragma once
// Settings from the environment: every member of vmware.json may also be given as a variable
// named BRIVANE_ and the member's name in upper-case snake case (caFile: BRIVANE_CA_FILE). The
// environment wins over the file and gives way to the command line. The secrets that scripts keep
// in files (the password, the keystore password and the encryption key) may instead be read from
// the file their variable with "_FILE" after it names (BRIVANE_PASSWORD_FILE).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deploy/settings.h"
#include "support/settings_sources.h"
#include "system/environment.h"

namespace brivane {

// The variable that names the settings file when -config does not.
inline constexpr const char* kConfigVariable = "BRIVANE_CONFIG";

// The value of the environment variable named, nothing when it is unset: the process's own
// environment, or one a test hands in.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The variable of a member of vmware.json: "BRIVANE_DEFAULT_KEYSTORE_PASSWORD" for
// "defaultKeystorePassword".
std::string EnvironmentVariableOf(std::string_view member);

// The variable a setting came from; empty when it came from anywhere else. A secret read from the
// file a variable names shows as that variable after "$": "$BRIVANE_PASSWORD_FILE".
std::string VariableItCameFrom(std::string_view member, const SettingsSources& sources);

// Where a setting is to be mended, for messages: "<member> in <settings file>", or its variable
// when the value came from there.
std::string SettingPlace(std::string_view member, const SettingsSources& sources);

// Every member whose variable is set takes the variable's value over what the file gave, and
// sources say so. An empty variable counts as unset, whatever the member. A secret's _FILE
// variable is read as the settings file is (a file that another user could have written is
// refused) and its content, without one final line end, is the secret; an empty file is refused.
// A secret and its _FILE variable set both, or a file that cannot be used, is an error of kind
// Settings, found before any of them is read into conf.
Result<void> ApplyEnvironment(Settings& conf, SettingsSources& sources,
                              const EnvironmentLookup& lookup = EnvironmentVariable);

// Every variable the tool reads: those of the settings, the secrets' _FILE forms and
// BRIVANE_CONFIG.
std::vector<std::string> KnownVariables();

// The warning for each variable whose name starts with BRIVANE_ (in any letter case) that the tool
// does not read: it names the variable the name most likely stands for, or else lists them.
// Variables of the tool's own build and test scripts are no mistake and get none.
std::vector<std::string> UnknownVariableWarnings(const std::vector<std::string>& names,
                                                 bool names_ignore_case = EnvironmentNamesIgnoreCase());
// Logs those warnings for the process's environment.
void WarnOfUnknownVariables();

}  // namespace brivane
