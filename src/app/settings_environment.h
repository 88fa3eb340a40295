#pragma once
// Settings from the environment: every member of vmware.json may also be given as a variable
// named BRIVANE_ and the member's name in upper-case snake case (caFile: BRIVANE_CA_FILE). The
// environment wins over the file and gives way to the command line.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "deploy/settings.h"
#include "support/settings_sources.h"
#include "system/environment.h"

namespace brivane {

// The value of the environment variable named, nothing when it is unset: the process's own
// environment, or one a test hands in.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The variable of a member of vmware.json: "BRIVANE_DEFAULT_KEYSTORE_PASSWORD" for
// "defaultKeystorePassword".
std::string EnvironmentVariableOf(std::string_view member);

// The variable a setting came from; empty when it came from anywhere else.
std::string VariableItCameFrom(std::string_view member, const SettingsSources& sources);

// Where a setting is to be mended, for messages: "<member> in vmware.json", or its variable when
// the value came from there.
std::string SettingPlace(std::string_view member, const SettingsSources& sources);

// Every member whose variable is set takes the variable's value over what the file gave, and
// sources say so. An empty variable counts as unset, whatever the member.
void ApplyEnvironment(Settings& conf, SettingsSources& sources, const EnvironmentLookup& lookup = EnvironmentVariable);

}  // namespace brivane
