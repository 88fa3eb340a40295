#include "app/settings_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "base/text.h"
#include "base/url.h"
#include "logging/log.h"
#include "system/files.h"

namespace brivane {
namespace {

// Examples shown in the prompts.
constexpr const char* kExampleHost = "vcenter.example.com";
constexpr const char* kExampleAccount = "administrator@VSPHERE.LOCAL";

std::string errnoText(int error) { return std::strerror(error); }

// A password in a file that other users can read is a password they know.
void warnIfOthersCanRead(bool others_can_read, const Settings& conf, const std::string& path) {
  if (!others_can_read || conf.password.empty()) return;
  const std::string shown = EscapeControlCharacters(path);
  Log->Warn(shown + " holds a password and other users can read it: run chmod 600 " + shown);
}

// The scheme of "scheme://…" (a letter, then letters, digits, "+", "-" or "."); empty otherwise.
std::string_view schemeOf(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.'))
    ++i;
  if (i == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) || !text.substr(i).starts_with("://")) return {};
  return text.substr(0, i);
}

// The next line that is not empty, as typed; nothing at the end of input; the error of a read.
Result<std::optional<std::string>> readAnswer(Console& console) {
  for (;;) {
    TRY_ASSIGN(std::optional<std::string> line, console.ReadLine());
    if (!line || !line->empty()) return line;
  }
}

}  // namespace

SettingsFileChoice ChooseSettingsFile(const std::string& config_option, const EnvironmentLookup& lookup) {
  if (!config_option.empty()) return {config_option, "-config"};
  const std::string variable = lookup(kConfigVariable).value_or(std::string());
  if (!variable.empty()) return {variable, kConfigVariable};
  return {};
}

Result<std::shared_ptr<Settings>> ReadSettingsFile(const SettingsFileChoice& choice) {
  auto conf = std::make_shared<Settings>();
  Log->Print("[Local] Load configurations...");
  // The settings decide where the run logs in and what it registers: a file that another user
  // could have written stops the run rather than being used or passed over.
  auto file = ReadInputFile(choice.path, "the settings file");
  if (!file) {
    Log->Print("ERROR\n");
    Error refused = file.error();
    refused.kind = ErrorKind::Settings;
    return Fail(std::move(refused));
  }
  if (!*file) {
    // A file named on purpose that is not there is a mistake, not a wish to be asked.
    if (!choice.given_by.empty()) {
      Log->Print("ERROR\n");
      return Fail(ErrorKind::Settings, "the settings file given by " + choice.given_by +
                                           " was not found: " + EscapeControlCharacters(choice.path));
    }
    std::string path = AbsolutePath(choice.path);
    Log->Print("\nNo configuration available. Asking for configuration.\n");
    Log->Debug("There is no configuration available at", {path});
    return conf;
  }
  const InputFile& read = **file;
  auto decoded = DecodeSettingsFile(read.content.View(), *conf, choice.path);
  if (!decoded) {
    // The first two lines are as they always were, for the scripts that look for them; then the
    // run stops rather than go on with part of the file, or without it.
    Log->Print("Failed to read config file. Asking for configuration.\n");
    Log->Error("Failed to read config file", {decoded.error()});
    warnIfOthersCanRead(read.others_can_read, *conf, choice.path);
    return Fail(decoded.error());
  }
  if (read.close_error != 0) {
    Log->Error(Error{"close " + EscapeControlCharacters(choice.path) + ": " + errnoText(read.close_error)});
  } else {
    Log->Print("OK\n");
  }
  for (const std::string& member : decoded->unknown_members) Log->Warn(UnknownMemberWarning(choice.path, member));
  warnIfOthersCanRead(read.others_can_read, *conf, choice.path);
  return conf;
}

SettingsSources SourcesOfSettingsFile(const Settings& conf, std::string_view file) {
  const Settings defaults;
  SettingsSources sources;
  sources.SetFile(std::string(file));
  for (const SettingsMember& member : kSettingsMembers) {
    if (member.View(conf) != member.View(defaults)) sources.Set(member.name, SettingSource::File);
  }
  return sources;
}

namespace {

// The settings the prompts ask for, in their order, and where else each can be given.
struct PromptedSetting {
  std::string_view member;
  std::string_view what;
  std::string_view option;  // none for the keystore password
};
constexpr PromptedSetting kPromptedSettings[] = {
    {"uri", "the vCenter address", "-url"},
    {"username", "the username", "-user"},
    {"password", "the password", "-pass"},
    {"keystore", "the keystore password", ""},
};

// What nobody can answer once standard input, no terminal, has ended: every prompted setting
// still missing and where to give it.
Error nobodyToAnswer(const Settings& conf, std::string_view file) {
  std::string missing;
  for (const PromptedSetting& setting : kPromptedSettings) {
    auto member = std::find_if(std::begin(kSettingsMembers), std::end(kSettingsMembers),
                               [&](const SettingsMember& m) { return m.name == setting.member; });
    if (member == std::end(kSettingsMembers) || !member->View(conf).empty()) continue;
    if (!missing.empty()) missing += "; ";
    missing += std::string(setting.what) + " is not set: put it in " + EscapeControlCharacters(file) + " (\"" +
               std::string(setting.member) + "\")";
    const std::string variable = EnvironmentVariableOf(setting.member);
    missing += setting.option.empty() ? " or " + variable : ", " + variable + " or " + std::string(setting.option);
  }
  return Error{"Nobody can answer the prompts (standard input is no terminal and has ended): " + missing,
               ErrorKind::Settings};
}

// Whether standard input, no terminal, has ended: nobody can answer a prompt then.
bool nobodyCanAnswer(Console& console) {
  if (console.IsTerminal()) return false;
  auto ended = console.InputEnded();
  return ended && *ended;
}

// A prompt's answer that did not come: nobody can give one when standard input, no terminal, has
// ended; otherwise the input was not usable.
Error noAnswer(const Settings& conf, Console& console, bool ended, std::string_view what, std::string_view file) {
  if (ended && !console.IsTerminal()) {
    Log->Print("\n");  // the prompt's line ends: the error that follows stands on a line of its own
    return nobodyToAnswer(conf, file);
  }
  Log->Debug("\n[Error] The " + std::string(what) + " introduced is not valid.");
  return Error{"invalid input"};
}

Result<void> askHost(Settings& conf, Console& console, std::string_view file) {
  Log->Print(std::string("[Server] vCenter: Please enter the hostname, e.g. ") + kExampleHost +
             " or IP address: ");
  auto host = readAnswer(console);
  if (!host || !*host) return Fail(noAnswer(conf, console, host.has_value(), "hostname", file));
  // Refused before it shows in the password prompts: a typed address may carry a password too.
  TRY(CheckVcenterAddress(**host));
  conf.vcenter_address = "https://" + **host + "/sdk";
  Log->Debug("[Server] vCenter used address:", {conf.vcenter_address});
  return {};
}

Result<void> askUsername(Settings& conf, Console& console, std::string_view file) {
  Log->Print(std::string("[Server] vCenter: Please enter the username, e.g. ") + kExampleAccount + ": ");
  auto user = readAnswer(console);
  if (!user || !*user) return Fail(noAnswer(conf, console, user.has_value(), "username", file));
  conf.username = **user;
  return {};
}

// Asks twice until both entries match. Input that is no terminal cannot hide what it holds, so it
// answers no password prompt; once it has ended, nobody can.
Result<void> askPassword(Settings& conf, Console& console, std::string_view file) {
  for (;;) {
    Log->Print("[vCenter] Enter your secret password for the vCenter host " + conf.vcenter_address + ":");
    if (!console.IsTerminal()) return Fail(noAnswer(conf, console, nobodyCanAnswer(console), "password", file));
    auto first = console.ReadSecret();
    // Ctrl-D on the terminal asks again. A console that cannot be read could only repeat the
    // prompts without end: give up as the text prompts do.
    if (first.error && first.typed_end) continue;
    if (first.error) {
      Log->Debug("\n[Error] The password introduced is not valid.");
      return Fail("invalid input");
    }
    Log->Print("\n[vCenter] Re-Enter your secret password for the vCenter host " + conf.vcenter_address + ":");
    auto second = console.ReadSecret();
    if (second.error && second.typed_end) continue;
    if (second.error) {
      Log->Debug("\n[Error] The password introduced is not valid.");
      return Fail("invalid input");
    }
    std::string password = TrimSpace(first.text);
    if (password == TrimSpace(second.text)) {
      conf.password = std::move(password);
      return {};
    }
    Log->Debug("\n[Error] The password does not match.");
  }
}

// An empty answer, or one that cannot be read, takes the default keystore password. Whether the
// prompt was answered: once standard input, no terminal, has ended, nobody can, and the default is
// taken with a warning that says where another one goes.
bool askKeystore(Settings& conf, Console& console, std::string_view file) {
  Log->Print("[vCenter] Enter your keystore password (press enter for default) for the host " + conf.vcenter_address +
             ":");
  if (nobodyCanAnswer(console)) {
    Log->Print("\n");
    Log->Warn(std::string("Nobody can answer the keystore prompt (standard input is no terminal and has ended): "
                          "the default keystore password is used; to give another, put it in ") +
              EscapeControlCharacters(file) + " (\"keystore\") or " + EnvironmentVariableOf("keystore"));
    conf.keystore_password = conf.default_keystore_password;
    return false;
  }
  auto keystore = console.ReadSecret();
  if (keystore.error) Log->Error(*keystore.error);
  std::string typed = TrimSpace(keystore.text);
  if (typed.empty())
    conf.keystore_password = conf.default_keystore_password;
  else
    conf.keystore_password = std::move(typed);
  return true;
}

}  // namespace

Result<void> AskForMissingSettings(Settings& conf, Console& console, SettingsSources* sources) {
  auto answered = [sources](std::string_view member) {
    if (sources) sources->Set(member, SettingSource::Prompt);
  };
  const std::string file = sources ? sources->File() : kSettingsFileName;
  if (conf.vcenter_address.empty()) {
    TRY(askHost(conf, console, file));
    answered("uri");
  }
  if (conf.username.empty()) {
    TRY(askUsername(conf, console, file));
    answered("username");
  }
  if (conf.password.empty()) {
    TRY(askPassword(conf, console, file));
    answered("password");
  }
  if (conf.keystore_password.empty() && askKeystore(conf, console, file)) answered("keystore");
  return {};
}

Result<void> CheckVcenterAddress(std::string_view address, std::string_view place) {
  const std::string subject = "The vCenter address" + (place.empty() ? "" : " in " + std::string(place));
  std::string_view rest = WithoutWebSchemes(address);
  if (auto scheme = schemeOf(rest); !scheme.empty())
    return Fail(ErrorKind::Settings, subject + " names the scheme \"" + std::string(scheme) +
                                         "\": give the host name or address alone (it is always reached over https)");
  // Not repeated in the message: what stands before "@" may be a password.
  if (rest.find('@') != std::string_view::npos)
    return Fail(ErrorKind::Settings, subject +
                                         " holds a user name or password (a part ending in \"@\"): remove it and "
                                         "give them as the username and password settings");
  return {};
}

std::optional<std::string> NormalizeThumbprint(std::string_view text) {
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      // Colons only between pairs: "AB:CD", never "A:BCD" or a doubled one.
      if (hex.empty() || hex.size() % 2 != 0 || i + 1 == text.size() || text[i + 1] == ':') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 40) return std::nullopt;
  std::string pairs;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) pairs += ':';
    pairs += hex.substr(i, 2);
  }
  return pairs;
}

Result<void> CheckSettings(Settings& conf, const SettingsSources& sources) {
  // The plug-in decrypts with AES-128: any other length would hand it empty passwords.
  if (conf.encryption_key.size() != 16)
    return Fail(ErrorKind::Settings,
                "The setting " + SettingPlace("encryptionKey", sources) +
                    " must be exactly 16 bytes long (the key the plug-in decrypts its passwords with)");
  if (!conf.server_thumbprint.empty()) {
    auto thumbprint = NormalizeThumbprint(conf.server_thumbprint);
    if (!thumbprint)
      return Fail(ErrorKind::Settings,
                  "The setting " + SettingPlace("serverThumbprint", sources) +
                      " is not a SHA-1 fingerprint: 40 hexadecimal digits, with or without \":\" between pairs");
    conf.server_thumbprint = *thumbprint;
  }
  if (!conf.vcenter_address.empty()) TRY(CheckVcenterAddress(conf.vcenter_address, VariableItCameFrom("uri", sources)));
  if (conf.package_server.empty()) return {};
  // Neither message repeats the value (nor the parser's message, which quotes it): what stands
  // before "@" may be a password, in a URL that parses or not.
  auto server = ParseUrl(conf.package_server);
  if (!server)
    return Fail(ErrorKind::Settings, "The setting " + SettingPlace("server", sources) +
                                         " is not a valid URL: give the package server's base URL, such as "
                                         "https://packages.example.com/brivane/");
  if (server->has_user)
    return Fail(ErrorKind::Settings,
                "The setting " + SettingPlace("server", sources) +
                    " holds a user name or password (a part ending in \"@\"): the package URL is stored in vCenter "
                    "for everyone to read; remove it");
  return {};
}

Result<std::shared_ptr<const TrustStore>> LoadTrustedCas(const Settings& conf, const SettingsSources& sources) {
  const std::string variable = VariableItCameFrom("caFile", sources);
  // From the environment the file is read by its absolute path, which the reason then names
  // whole: replaced by the variable, it cannot be taken for a word of the reason ("a").
  const std::string path = !variable.empty() && !conf.ca_file.empty() ? AbsolutePath(conf.ca_file) : conf.ca_file;
  auto trust = TrustStore::Load(path);
  if (trust) return trust;
  std::string why = trust.error().message;
  if (!variable.empty()) why = ReplaceAll(why, path, "$" + variable);
  return Fail(ErrorKind::Settings,
              "The setting " + SettingPlace("caFile", sources) + " names a file that cannot be used: " + why);
}

void PrintSettings(const Settings& conf) {
  Log->Print("\nvCenter Settings to be used:\n vCenter URL: " + conf.vcenter_address + "\n  vCenter Username: " +
             conf.username + "\n");
}

}  // namespace brivane
