#include "app/settings_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_file.h"
#include "captured_log.h"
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
}

// The known variables are those the tool reads, no more and no fewer: no warning for one it
// reads, and one for a name it does not.
TEST(KnownVariables, AreExactlyTheVariablesTheToolReads) {
  const std::vector<std::string> expected = {
      "BRIVANE_USERNAME", "BRIVANE_PASSWORD", "BRIVANE_URI",
      "BRIVANE_SERVER",   "BRIVANE_KEYSTORE", "BRIVANE_VERSION",
      "BRIVANE_DEFAULT_KEYSTORE_PASSWORD",    "BRIVANE_ENCRYPTION_KEY",
      "BRIVANE_CA_FILE",  "BRIVANE_SERVER_THUMBPRINT", "BRIVANE_PASSWORD_FILE",
      "BRIVANE_KEYSTORE_FILE", "BRIVANE_ENCRYPTION_KEY_FILE", "BRIVANE_CONFIG",
  };
  EXPECT_EQ(KnownVariables(), expected);

  Settings conf;
  SettingsSources sources;
  FakeEnvironment environment({});
  ASSERT_TRUE(ApplyEnvironment(conf, sources, environment.Lookup()));
  (void)ChooseSettingsFile("", environment.Lookup());
  std::set<std::string> read(environment.looked_up.begin(), environment.looked_up.end());
  EXPECT_EQ(read, std::set<std::string>(expected.begin(), expected.end()));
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
  ASSERT_TRUE(ApplyEnvironment(conf, sources, environment.Lookup()));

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
    ASSERT_TRUE(ApplyEnvironment(conf, sources, environment.Lookup()));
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

// Scripts keep secrets in files (a vault's agent, a container's secrets): the file's content
// without the one line end an editor or "echo" puts after it.
TEST(ApplyEnvironment, ReadsASecretFromTheFileItsFileVariableNames) {
  fakes::TemporaryWorkingDirectory workdir("secret-files");
  struct Case {
    const char* name;
    std::string content;
    std::string secret;
  } cases[] = {
      {"a line end", "Pass-1\n", "Pass-1"},
      {"a Windows line end", "Pass-2\r\n", "Pass-2"},
      {"no line end", "Pass-3", "Pass-3"},
      {"one line end only", "Pass-4\n\n", "Pass-4\n"},
      {"a carriage return before it stays", "Pass-5\r\r\n", "Pass-5\r"},
      {"white space stays", " Pass 6 \n", " Pass 6 "},
  };
  for (const auto& c : cases) {
    { std::ofstream("secret", std::ios::binary) << c.content; }
    ASSERT_EQ(chmod("secret", 0600), 0);
    Settings conf;
    SettingsSources sources;
    FakeEnvironment environment({{"BRIVANE_PASSWORD_FILE", "secret"}, {"BRIVANE_KEYSTORE_FILE", "secret"},
                                 {"BRIVANE_ENCRYPTION_KEY_FILE", "secret"}});
    fakes::CapturedLog log;
    ASSERT_TRUE(ApplyEnvironment(conf, sources, environment.Lookup())) << c.name;
    EXPECT_EQ(conf.password, c.secret) << c.name;
    EXPECT_EQ(conf.keystore_password, c.secret) << c.name;
    EXPECT_EQ(conf.encryption_key, c.secret) << c.name;
    EXPECT_EQ(log.Plain(), "") << c.name;
    // Registered with the run log, as every secret of the settings is.
    std::vector<std::string_view> secrets;
    for (const SettingsSecret& secret : SecretsOf(conf)) secrets.push_back(secret.value);
    EXPECT_EQ(std::count(secrets.begin(), secrets.end(), std::string_view(c.secret)), 3) << c.name;
    EXPECT_EQ(SettingSourceName(sources.Of("password")), "environment") << c.name;
    EXPECT_EQ(VariableItCameFrom("password", sources), "$BRIVANE_PASSWORD_FILE") << c.name;
  }
}

TEST(ApplyEnvironment, RefusesTwoFormsOfOneSecretAndAFileThatCannotBeUsed) {
  fakes::TemporaryWorkingDirectory workdir("secret-files");
  auto write = [](const char* name, const std::string& content, mode_t mode) {
    { std::ofstream(name, std::ios::binary) << content; }
    ASSERT_EQ(chmod(name, mode), 0);
  };
  write("mine", "Secret-Pass-7\n", 0600);
  write("open", "Secret-Pass-7\n", 0646);
  write("empty", "\n", 0600);
  ASSERT_EQ(mkdir("folder", 0700), 0);
  const std::string unusable = "The variable BRIVANE_PASSWORD_FILE names a file that cannot be used: ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string message;
  } cases[] = {
      {"a secret and its file", {{"BRIVANE_PASSWORD", "Secret-Pass-7"}, {"BRIVANE_PASSWORD_FILE", "mine"}},
       "BRIVANE_PASSWORD and BRIVANE_PASSWORD_FILE are both set: set one of them"},
      {"the key and its file, the file bad too",
       {{"BRIVANE_ENCRYPTION_KEY", "0123456789abcdef"}, {"BRIVANE_ENCRYPTION_KEY_FILE", "open"}},
       "BRIVANE_ENCRYPTION_KEY and BRIVANE_ENCRYPTION_KEY_FILE are both set: set one of them"},
      {"others could have written it", {{"BRIVANE_PASSWORD_FILE", "open"}},
       unusable + "$BRIVANE_PASSWORD_FILE can be written by other users (mode 0646), who may have put anything "
                  "in it: check it, then run chmod go-w $BRIVANE_PASSWORD_FILE"},
      {"not there", {{"BRIVANE_PASSWORD_FILE", "none"}}, unusable + "$BRIVANE_PASSWORD_FILE: No such file or directory"},
      {"a folder", {{"BRIVANE_PASSWORD_FILE", "folder"}},
       unusable + "$BRIVANE_PASSWORD_FILE is a directory, not a regular file: remove it or replace it with the "
                  "password file"},
      {"a line end alone", {{"BRIVANE_PASSWORD_FILE", "empty"}}, unusable + "$BRIVANE_PASSWORD_FILE is empty"},
      {"the keystore's", {{"BRIVANE_KEYSTORE_FILE", "none"}},
       "The variable BRIVANE_KEYSTORE_FILE names a file that cannot be used: $BRIVANE_KEYSTORE_FILE: No such file or "
       "directory"},
  };
  for (const auto& c : cases) {
    Settings conf;
    conf.username = "file-user";
    SettingsSources sources;
    FakeEnvironment environment(std::map<std::string, std::string>(c.variables.begin(), c.variables.end()));
    fakes::CapturedLog log;
    auto applied = ApplyEnvironment(conf, sources, environment.Lookup());
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().message, c.message) << c.name;
    EXPECT_EQ(applied.error().kind, ErrorKind::Settings) << c.name;
    EXPECT_EQ(conf.password, "") << c.name << ": nothing taken";
    EXPECT_EQ(SettingSourceName(sources.Of("password")), "default") << c.name;
    EXPECT_EQ((log.Plain() + applied.error().message).find("Secret-Pass-7"), std::string::npos) << c.name;
  }
}

TEST(ApplyEnvironment, AnEmptyFileVariableIsUnsetAndAFileOthersCanReadIsWarnedOf) {
  fakes::TemporaryWorkingDirectory workdir("secret-files");
  { std::ofstream("readable") << "Secret-Pass-8\n"; }
  ASSERT_EQ(chmod("readable", 0644), 0);
  Settings conf;
  SettingsSources sources;
  FakeEnvironment environment({{"BRIVANE_PASSWORD", "Env-Pass-9"}, {"BRIVANE_PASSWORD_FILE", ""},
                               {"BRIVANE_KEYSTORE_FILE", "readable"}, {"BRIVANE_ENCRYPTION_KEY_FILE", ""}});
  fakes::CapturedLog log;
  ASSERT_TRUE(ApplyEnvironment(conf, sources, environment.Lookup()));
  EXPECT_EQ(conf.password, "Env-Pass-9");
  EXPECT_EQ(VariableItCameFrom("password", sources), "BRIVANE_PASSWORD");
  EXPECT_EQ(conf.keystore_password, "Secret-Pass-8");
  EXPECT_EQ(conf.encryption_key, kDefaultEncryptionKey);
  EXPECT_EQ(log.Plain(), "<WARN> $BRIVANE_KEYSTORE_FILE holds the keystore password and other users can read it: "
                         "run chmod 600 $BRIVANE_KEYSTORE_FILE\n");
}

TEST(CheckSettings, NamesTheFileVariableOfASecretFromAFile) {
  fakes::TemporaryWorkingDirectory workdir("secret-files");
  { std::ofstream("key") << "Short-Key\n"; }
  ASSERT_EQ(chmod("key", 0600), 0);
  Settings conf;
  SettingsSources sources;
  FakeEnvironment environment(std::map<std::string, std::string>{{"BRIVANE_ENCRYPTION_KEY_FILE", "key"}});
  ASSERT_TRUE(ApplyEnvironment(conf, sources, environment.Lookup()));
  auto checked = CheckSettings(conf, sources);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "The setting $BRIVANE_ENCRYPTION_KEY_FILE must be exactly 16 bytes long (the key the plug-in decrypts "
            "its passwords with)");
}

TEST(UnknownVariableWarnings, NameTheVariableMeantAndLeaveTheToolsOwnAlone) {
  const std::string all =
      "BRIVANE_USERNAME, BRIVANE_PASSWORD, BRIVANE_URI, BRIVANE_SERVER, BRIVANE_KEYSTORE, BRIVANE_VERSION, "
      "BRIVANE_DEFAULT_KEYSTORE_PASSWORD, BRIVANE_ENCRYPTION_KEY, BRIVANE_CA_FILE, BRIVANE_SERVER_THUMBPRINT, "
      "BRIVANE_PASSWORD_FILE, BRIVANE_KEYSTORE_FILE, BRIVANE_ENCRYPTION_KEY_FILE, BRIVANE_CONFIG";
  struct Case {
    std::string name;
    bool ignore_case;
    std::string warning;  // empty: none
  } cases[] = {
      {"BRIVANE_PASWORD", false, "unknown environment variable BRIVANE_PASWORD ignored; did you mean BRIVANE_PASSWORD?"},
      {"BRIVANE_URL", false, "unknown environment variable BRIVANE_URL ignored; did you mean BRIVANE_URI?"},
      {"BRIVANE_USER", false, "unknown environment variable BRIVANE_USER ignored; did you mean BRIVANE_USERNAME?"},
      {"BRIVANE_PASSWORD_FLIE", false,
       "unknown environment variable BRIVANE_PASSWORD_FLIE ignored; did you mean BRIVANE_PASSWORD_FILE?"},
      {"BRIVANE_CONFIG_FILE", false,
       "unknown environment variable BRIVANE_CONFIG_FILE ignored; did you mean BRIVANE_CONFIG?"},
      {"BRIVANE_HOST", false, "unknown environment variable BRIVANE_HOST ignored; the tool reads " + all},
      // POSIX reads a name exactly as written; Windows in any letter case.
      {"Brivane_Password", false,
       "unknown environment variable Brivane_Password ignored; did you mean BRIVANE_PASSWORD?"},
      {"Brivane_Password", true, ""},
      {"brivane_config", true, ""},
      {"BRIVANE_PASSWORD", false, ""},
      {"BRIVANE_ENCRYPTION_KEY_FILE", false, ""},
      {"BRIVANE_CONFIG", false, ""},
      // The build and test scripts' own.
      {"BRIVANE_BIN", false, ""},
      {"BRIVANE_IN_NETNS", false, ""},
      {"BRIVANE_DOWNLOAD_HOST", false, ""},
      {"PATH", false, ""},
      {"BRIVANEX", false, ""},
      {"BRIVANE_\x1b[2J", false,
       "unknown environment variable BRIVANE_\\x1b[2J ignored; the tool reads " + all},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    if (!c.warning.empty()) expected.push_back(c.warning);
    EXPECT_EQ(UnknownVariableWarnings({"HOME", c.name}, c.ignore_case), expected) << c.name;
  }
}

}  // namespace
}  // namespace brivane
