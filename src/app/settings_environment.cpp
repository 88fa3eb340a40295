#include "app/settings_environment.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/near_name.h"
#include "base/text.h"
#include "logging/log.h"
#include "system/files.h"

namespace brivane {
namespace {

constexpr std::string_view kPrefix = "BRIVANE_";

// The secrets that may be read from the file a variable names, and what such a file holds.
struct FileSecret {
  std::string_view member;
  std::string_view what;
};
constexpr FileSecret kFileSecrets[] = {
    {"password", "the password"},
    {"keystore", "the keystore password"},
    {"encryptionKey", "the encryption key"},
};

// The variables of the tool's own build, test and benchmark scripts (tests/, scripts/, bench/),
// which share the prefix and are in the environment of the runs those scripts make: no mistake of
// the administrator's, and so never warned about. A script that exports a new one adds it here.
constexpr std::string_view kToolingVariables[] = {
    "BRIVANE_BIN",        "BRIVANE_FAST_BIN",      "BRIVANE_BUILD_DIR",   "BRIVANE_DOWNLOAD_HOST",
    "BRIVANE_IN_NETNS",   "BRIVANE_IN_EMPTY_ROOT", "BRIVANE_ROOT_SHARED", "BRIVANE_ROOT_EMULATOR",
    "BRIVANE_ROOT_HOSTS", "BRIVANE_ROOT_RESOLV",   "BRIVANE_LINUX_BIN",   "BRIVANE_EXE_ARGV0",
    "BRIVANE_DEPS",       "BRIVANE_DEPS_ROOT",     "BRIVANE_DIST",        "BRIVANE_TEST_ENVIRONMENT_VALUE",
};

const FileSecret* fileSecretOf(std::string_view member) {
  for (const FileSecret& secret : kFileSecrets) {
    if (secret.member == member) return &secret;
  }
  return nullptr;
}

std::string fileVariableOf(std::string_view member) { return EnvironmentVariableOf(member) + "_FILE"; }

// The secret in the file that the secret's _FILE variable names (path): all of it but one final
// line end, which editors and "echo" add. Messages name the file as the variable after "$", so
// that a command they give can be pasted as it is, and never show what it holds.
Result<Secret> readSecretFile(const FileSecret& secret, const std::string& path) {
  const std::string variable = fileVariableOf(secret.member);
  const std::string shown = "$" + variable;
  const std::string absolute = AbsolutePath(path);
  auto refused = [&](const std::string& why) {
    return Fail(ErrorKind::Settings,
                "The variable " + variable + " names a file that cannot be used: " + ReplaceAll(why, absolute, shown));
  };
  auto file = ReadInputFile(absolute, std::string(secret.what) + " file");
  if (!file) return refused(file.error().message);
  if (!*file) return refused(shown + ": " + std::strerror(ENOENT));
  const InputFile& read = **file;
  std::string_view content = read.content.View();
  if (content.ends_with("\r\n"))
    content.remove_suffix(2);
  else if (content.ends_with("\n"))
    content.remove_suffix(1);
  if (content.empty()) return refused(shown + " is empty");
  if (read.others_can_read)
    Log->Warn(shown + " holds " + std::string(secret.what) + " and other users can read it: run chmod 600 " + shown);
  if (read.close_error != 0) Log->Error(Error{"close " + shown + ": " + std::strerror(read.close_error)});
  return Secret(std::string(content));
}

bool sameName(std::string_view a, std::string_view b, bool ignore_case) {
  return ignore_case ? EqualsIgnoringAsciiCase(a, b) : a == b;
}

}  // namespace

std::string EnvironmentVariableOf(std::string_view member) {
  std::string name(kPrefix);
  for (std::size_t i = 0; i < member.size(); ++i) {
    const auto c = static_cast<unsigned char>(member[i]);
    // A capital after a small letter or a digit starts a word: caFile is CA_FILE.
    if (std::isupper(c) && i > 0 &&
        (std::islower(static_cast<unsigned char>(member[i - 1])) ||
         std::isdigit(static_cast<unsigned char>(member[i - 1]))))
      name += '_';
    name += static_cast<char>(std::toupper(c));
  }
  return name;
}

std::string VariableItCameFrom(std::string_view member, const SettingsSources& sources) {
  switch (sources.Of(member)) {
    case SettingSource::Environment:
      return EnvironmentVariableOf(member);
    case SettingSource::EnvironmentFile:
      return "$" + fileVariableOf(member);
    default:
      return std::string();
  }
}

std::string SettingPlace(std::string_view member, const SettingsSources& sources) {
  std::string variable = VariableItCameFrom(member, sources);
  return variable.empty() ? std::string(member) + " in " + EscapeControlCharacters(sources.File()) : variable;
}

Result<void> ApplyEnvironment(Settings& conf, SettingsSources& sources, const EnvironmentLookup& lookup) {
  auto valueOf = [&lookup](const std::string& variable) { return Secret(lookup(variable).value_or(std::string())); };
  // Which of the two was meant is anyone's guess: neither is taken.
  for (const FileSecret& secret : kFileSecrets) {
    const std::string variable = EnvironmentVariableOf(secret.member);
    if (!valueOf(variable).empty() && !valueOf(variable + "_FILE").empty())
      return Fail(ErrorKind::Settings, variable + " and " + variable + "_FILE are both set: set one of them");
  }
  // Applied once every variable could be read: a run that stops here has taken none of them.
  Settings taken = conf;
  SettingsSources taken_sources = sources;
  for (const SettingsMember& member : kSettingsMembers) {
    // Held as a secret on its way: it may be a password.
    Secret value = valueOf(EnvironmentVariableOf(member.name));
    SettingSource source = SettingSource::Environment;
    if (const FileSecret* secret = fileSecretOf(member.name); value.empty() && secret) {
      const std::string path = lookup(fileVariableOf(member.name)).value_or(std::string());
      if (!path.empty()) {
        TRY_ASSIGN(value, readSecretFile(*secret, path));
        source = SettingSource::EnvironmentFile;
      }
    }
    if (value.empty()) continue;
    member.Assign(taken, value.Reveal());
    taken_sources.Set(member.name, source);
  }
  conf = std::move(taken);
  sources = std::move(taken_sources);
  return {};
}

std::vector<std::string> KnownVariables() {
  std::vector<std::string> known;
  for (const SettingsMember& member : kSettingsMembers) known.push_back(EnvironmentVariableOf(member.name));
  for (const FileSecret& secret : kFileSecrets) known.push_back(fileVariableOf(secret.member));
  known.push_back(kConfigVariable);
  return known;
}

std::vector<std::string> UnknownVariableWarnings(const std::vector<std::string>& names, bool names_ignore_case) {
  const std::vector<std::string> known = KnownVariables();
  // Compared without the prefix, which every one shares and which would make any two look close.
  std::vector<std::string_view> known_rests;
  for (const std::string& name : known) known_rests.push_back(std::string_view(name).substr(kPrefix.size()));
  std::vector<std::string> warnings;
  for (const std::string& name : names) {
    if (!StartsWithIgnoringAsciiCase(name, kPrefix)) continue;
    auto same = [&](std::string_view other) { return sameName(name, other, names_ignore_case); };
    if (std::any_of(known.begin(), known.end(), same) ||
        std::any_of(std::begin(kToolingVariables), std::end(kToolingVariables), same))
      continue;
    std::string warning = "unknown environment variable " + EscapeText(name) + " ignored";
    if (auto closest = ClosestName(std::string_view(name).substr(kPrefix.size()), known_rests)) {
      warning += "; did you mean " + std::string(kPrefix) + std::string(*closest) + "?";
    } else {
      warning += "; the tool reads " + JoinText(known, ", ");
    }
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

void WarnOfUnknownVariables() {
  for (const std::string& warning : UnknownVariableWarnings(EnvironmentVariableNames())) Log->Warn(warning);
}

}  // namespace brivane
