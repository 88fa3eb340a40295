#include "app/settings_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_file.h"
#include "temporary_working_directory.h"

namespace brivane {
namespace {

// An environment of a test's own: the variables given, every other one unset. It notes the names
// looked up.
class FakeEnvironment {
 public:
  explicit FakeEnvironment(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {}

  EnvironmentLookup Lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      looked_up.push_back(name);
      auto found = variables_.find(name);
      if (found == variables_.end()) return std::nullopt;
      return found->second;
    };
  }

  std::vector<std::string> looked_up;

 private:
  std::map<std::string, std::string> variables_;
};

// The variables are part of the tool's interface: scripts and the README name them.
TEST(EnvironmentVariableOf, IsBrivaneAndTheMemberInUpperCaseSnakeCaseForEveryMember) {
  const std::vector<std::string> expected = {
      "BRIVANE_USERNAME", "BRIVANE_PASSWORD", "BRIVANE_URI",
      "BRIVANE_SERVER",   "BRIVANE_KEYSTORE", "BRIVANE_VERSION",
      "BRIVANE_DEFAULT_KEYSTORE_PASSWORD",    "BRIVANE_ENCRYPTION_KEY",
      "BRIVANE_CA_FILE",  "BRIVANE_SERVER_THUMBPRINT",
  };
  std::vector<std::string> named;
  for (const SettingsMember& member : kSettingsMembers) named.push_back(EnvironmentVariableOf(member.name));
  EXPECT_EQ(named, expected);

  // And exactly these are what the settings are read from.
  Settings conf;
  SettingsSources sources;
  FakeEnvironment environment({});
  ApplyEnvironment(conf, sources, environment.Lookup());
  EXPECT_EQ(environment.looked_up, expected);
}

TEST(ApplyEnvironment, WinsOverTheFileAndTakesAnEmptyVariableForUnset) {
  Settings conf;
  ASSERT_TRUE(DecodeSettingsFile(R"({"username": "file-user", "password": "File-Pass-1", "uri": "vc-file.example",
                                     "version": "1.2.0", "encryptionKey": "File-Key-16bytes",
                                     "serverThumbprint": "AB:CD"})",
                                 conf));
  SettingsSources sources = SourcesOfSettingsFile(conf);
  FakeEnvironment environment({
      {"BRIVANE_PASSWORD", "Env-Pässwort-2"},
      {"BRIVANE_SERVER", "https://packages.example/"},
      {"BRIVANE_CA_FILE", "env-ca.pem"},
      {"BRIVANE_SERVER_THUMBPRINT", "5E61A00B19D342778C3FE46D9021ABCDEF012345"},
      // Empty: as if unset, whether the file gave a value, the tool has a default, or neither.
      {"BRIVANE_URI", ""},
      {"BRIVANE_ENCRYPTION_KEY", ""},
      {"BRIVANE_DEFAULT_KEYSTORE_PASSWORD", ""},
      {"BRIVANE_KEYSTORE", ""},
  });
  ApplyEnvironment(conf, sources, environment.Lookup());

  struct Expected {
    std::string_view member;
    std::string value;
    std::string_view source;
  } expected[] = {
      {"username", "file-user", "file"},
      {"password", "Env-Pässwort-2", "environment"},
      {"uri", "vc-file.example", "file"},
      {"server", "https://packages.example/", "environment"},
      {"keystore", "", "default"},
      {"version", "1.2.0", "file"},
      {"defaultKeystorePassword", kDefaultKeystorePassword, "default"},
      {"encryptionKey", "File-Key-16bytes", "file"},
      {"caFile", "env-ca.pem", "environment"},
      {"serverThumbprint", "5E61A00B19D342778C3FE46D9021ABCDEF012345", "environment"},
  };
  for (const auto& e : expected) {
    for (const SettingsMember& member : kSettingsMembers) {
      if (member.name != e.member) continue;
      EXPECT_EQ(member.View(conf), e.value) << e.member;
      EXPECT_EQ(SettingSourceName(sources.Of(e.member)), e.source) << e.member;
    }
  }
}

TEST(CheckSettings, NamesTheVariableOfASettingFromTheEnvironmentAndNeverItsValue) {
  struct Case {
    std::string variable;
    std::string value;
    std::string message_start;
    std::string not_shown;
  } cases[] = {
      {"BRIVANE_ENCRYPTION_KEY", "Short-Env-Key", "The setting BRIVANE_ENCRYPTION_KEY must be exactly 16 bytes long",
       "Short-Env-Key"},
      {"BRIVANE_SERVER_THUMBPRINT", "AB:CD:Env-Print", "The setting BRIVANE_SERVER_THUMBPRINT is not a SHA-1",
       "Env-Print"},
      {"BRIVANE_SERVER", "https://deploy:Env-Secr3t@packages.example/",
       "The setting BRIVANE_SERVER holds a user name or password", "Env-Secr3t"},
      {"BRIVANE_SERVER", "https://Env-Host.example/brn/%zz/", "The setting BRIVANE_SERVER is not a valid URL",
       "Env-Host"},
      {"BRIVANE_URI", "https://root:Env-Secr3t@vc.example/sdk",
       "The vCenter address in BRIVANE_URI holds a user name or password", "Env-Secr3t"},
      {"BRIVANE_URI", "ftp://Env-Host.example", "The vCenter address in BRIVANE_URI names the scheme \"ftp\"",
       "Env-Host"},
  };
  for (const auto& c : cases) {
    Settings conf;
    SettingsSources sources;
    FakeEnvironment environment(std::map<std::string, std::string>{{c.variable, c.value}});
    ApplyEnvironment(conf, sources, environment.Lookup());
    auto checked = CheckSettings(conf, sources);
    ASSERT_FALSE(checked) << c.variable << "=" << c.value;
    EXPECT_EQ(checked.error().kind, ErrorKind::Settings) << c.value;
    EXPECT_TRUE(checked.error().message.starts_with(c.message_start)) << checked.error().message;
    EXPECT_EQ(checked.error().message.find(c.not_shown), std::string::npos) << checked.error().message;
    EXPECT_EQ(checked.error().message.find(kSettingsFileName), std::string::npos) << checked.error().message;
  }
}

TEST(LoadTrustedCas, NamesTheVariableInPlaceOfTheFileAndKeepsTheReason) {
  fakes::TemporaryWorkingDirectory workdir("trusted-cas");
  ASSERT_EQ(mkdir("a", 0700), 0);  // a one-letter name, as a word of the reason is
  { std::ofstream("open.pem") << "not a certificate\n"; }
  ASSERT_EQ(chmod("open.pem", 0666), 0);
  const std::string refused = "The setting BRIVANE_CA_FILE names a file that cannot be used: ";
  struct Case {
    const char* name;
    std::string ca_file;
    bool from_environment;
    std::string message;
  } cases[] = {
      {"a missing file", "/nonexistent-brivane/ca.pem", true, refused + "$BRIVANE_CA_FILE: No such file or directory"},
      {"a directory named like a word", "a", true,
       refused + "$BRIVANE_CA_FILE is a directory, not a regular file: remove it or replace it with the CA file"},
      {"every mention", "open.pem", true,
       refused + "$BRIVANE_CA_FILE can be written by other users (mode 0666), who may have put anything in it: "
                 "check it, then run chmod go-w $BRIVANE_CA_FILE"},
      {"from the file, as it always was", "a", false,
       "The setting caFile in vmware.json names a file that cannot be used: a is a directory, not a regular file: "
       "remove it or replace it with the CA file"},
  };
  for (const auto& c : cases) {
    Settings conf;
    conf.ca_file = c.ca_file;
    SettingsSources sources;
    sources.Set("caFile", c.from_environment ? SettingSource::Environment : SettingSource::File);
    auto trust = LoadTrustedCas(conf, sources);
    ASSERT_FALSE(trust) << c.name;
    EXPECT_EQ(trust.error().message, c.message) << c.name;
    EXPECT_EQ(trust.error().kind, ErrorKind::Settings) << c.name;
  }
}

}  // namespace
}  // namespace brivane
