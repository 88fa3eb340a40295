#include "app/settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "captured_log.h"
#include "logging/log.h"
#include "temporary_working_directory.h"

// Table rows name only the members they set; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brivane {
namespace {

using fakes::CapturedLog;

// Runs the test in a fresh, empty working directory.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override { workdir_.emplace("conf_test"); }
  void TearDown() override { workdir_.reset(); }
  void WriteConf(const std::string& content, mode_t mode = 0600) {
    std::ofstream("vmware.json", std::ios::binary) << content;
    chmod("vmware.json", mode);
  }

  std::optional<fakes::TemporaryWorkingDirectory> workdir_;
};

struct Expected {
  std::string username, password, vcenter_address, package_server, keystore_password, version;
  std::string default_keystore_password = kDefaultKeystorePassword;
  std::string encryption_key = kDefaultEncryptionKey;
};

constexpr const char* kLoading = "[Local] Load configurations...";
const std::string kOk = std::string(kLoading) + "OK\n";
// The lines of a file that fails to decode, as they always were, the error line ending with why.
std::string failed(const std::string& why) {
  return std::string(kLoading) + "Failed to read config file. Asking for configuration.\n"
         "<ERROR> Failed to read config file: " + why + "\n";
}
std::string warned(const std::string& member, const std::string& meant) {
  return "<WARN> vmware.json: unknown member \"" + member + "\" ignored; did you mean \"" + meant + "\"?\n";
}
const std::string kAllMembers =
    "username, password, uri, server, keystore, version, defaultKeystorePassword, encryptionKey, caFile, "
    "serverThumbprint";

using ReadConfFileTest = InTempDir;

// The settings a read that did not stop the run gave.
std::shared_ptr<Settings> readSettings() {
  auto conf = ReadSettingsFile();
  EXPECT_TRUE(conf) << conf.error().message;
  return conf ? *conf : nullptr;
}

TEST_F(ReadConfFileTest, DecodesTheFirstJsonValue) {
  struct Case {
    const char* name;
    std::string content;
    Expected expected;
    std::string output;
  } cases[] = {
      {"all six members",
       R"({"username":"administrator@vsphere.local","password":"pw","uri":"https://vc.example/sdk",
           "server":"https://packages.example/","keystore":"ks","version":"1.2.3"})",
       {"administrator@vsphere.local", "pw", "https://vc.example/sdk", "https://packages.example/", "ks", "1.2.3"},
       kOk},
      {"only null", "null", {}, kOk},
      {"null members, unknown members and trailing text",
       R"({"username":null,"uri":"vc","port":443,"extra":{"a":[1]},"port":1} this is not looked at)",
       {.vcenter_address = "vc"},
       kOk + "<WARN> vmware.json: unknown member \"port\" ignored; the members are " + kAllMembers + "\n" +
           "<WARN> vmware.json: unknown member \"extra\" ignored; the members are " + kAllMembers + "\n"},
      {"keys in other letter cases", R"({"USERNAME":"u","PassWord":"p","Uri":"vc","KEYSTORE":"k"})",
       {.username = "u", .password = "p", .vcenter_address = "vc", .keystore_password = "k"},
       kOk},
      {"misspelt members are ignored with the member meant",
       R"({"Url":"vc","Pasword":"Hunter2-pw","user":"u","ca_file":"ca.pem"})", {},
       kOk + warned("Url", "uri") + warned("Pasword", "password") + warned("user", "username") +
           warned("ca_file", "caFile")},
      {"tool defaults overridden", R"({"defaultKeystorePassword":"dk-9","encryptionKey":"0123456789abcdef"})",
       {.default_keystore_password = "dk-9", .encryption_key = "0123456789abcdef"},
       kOk},
      {"empty or null tool settings keep the defaults",
       R"({"DefaultKeystorePassword":"","encryptionkey":null,"uri":"vc"})",
       {.vcenter_address = "vc"},
       kOk},
      {"a key given again in any case: the last text wins", R"({"uri":"a","URI":"b","uri":"c"})", {.vcenter_address = "c"},
       kOk},
      {"a later null keeps the earlier text", R"({"uri":"vc","Uri":null})", {.vcenter_address = "vc"}, kOk},
      {"Kelvin sign and long s are case forms of k and s",
       "{\"\xE2\x84\xAA" "eystore\":\"k\",\"u\xC5\xBF" "ername\":\"u\",\"\xC3\xBCri\":\"x\"}",
       {.username = "u", .keystore_password = "k"},
       kOk + "<WARN> vmware.json: unknown member \"\xC3\xBCri\" ignored; the members are " + kAllMembers + "\n"},
  };
  for (const auto& c : cases) {
    WriteConf(c.content);
    CapturedLog log;
    auto conf = readSettings();
    ASSERT_NE(conf, nullptr) << c.name;
    EXPECT_EQ(conf->username, c.expected.username) << c.name;
    EXPECT_EQ(conf->password, c.expected.password) << c.name;
    EXPECT_EQ(conf->vcenter_address, c.expected.vcenter_address) << c.name;
    EXPECT_EQ(conf->package_server, c.expected.package_server) << c.name;
    EXPECT_EQ(conf->keystore_password, c.expected.keystore_password) << c.name;
    EXPECT_EQ(conf->version, c.expected.version) << c.name;
    EXPECT_EQ(conf->default_keystore_password, c.expected.default_keystore_password) << c.name;
    EXPECT_EQ(conf->encryption_key, c.expected.encryption_key) << c.name;
    EXPECT_EQ(log.Plain(), c.output) << c.name;
    EXPECT_EQ(log.Plain().find("Hunter2"), std::string::npos) << c.name;
  }
}

// The run stops before any connection or prompt rather than go on with part of the file, or
// without it: the message says where in the file, which member and what it must be.
TEST_F(ReadConfFileTest, AFileThatDoesNotDecodeStopsTheRunSayingWhereAndWhat) {
  const std::string object_example = "such as {\"uri\": \"vcenter.example.com\"}";
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"a trailing comma", "{\n  \"uri\": \"vc\",\n  \"username\": \"u\",\n}\n",
       "vmware.json line 4, column 1: not valid JSON: expected a member name after \",\""},
      {"a comma left out", "{\"uri\": \"vc\"\n \"username\": \"u\"}",
       "vmware.json line 2, column 2: not valid JSON: expected \",\" or \"}\" after the member's value"},
      {"a missing closing quote", "{\"uri\": \"vc.example}\n",
       "vmware.json line 1, column 21: not valid JSON: text runs to the end of the line without its closing double "
       "quote"},
      {"a missing closing quote at the end", "{\"uri\": \"vc.example}",
       "vmware.json line 1, column 21: not valid JSON: text without its closing double quote"},
      {"a missing colon", "{\"uri\" \"vc\"}", "vmware.json line 1, column 8: not valid JSON: expected \":\" after the member name"},
      {"the end before the object's", "{\"uri\": \"vc\"",
       "vmware.json line 1, column 13: not valid JSON: the file ends early: expected \",\" or \"}\" after the "
       "member's value"},
      {"an empty file", "", "vmware.json line 1, column 1: the file is empty: it must hold one JSON object, " + object_example},
      {"a blank file", " \r\n\t", "vmware.json line 1, column 1: the file is empty: it must hold one JSON object, " + object_example},
      {"the version as a number", "{\n  \"uri\": \"vc\",\n  \"version\": 2.10\n}\n",
       "vmware.json line 3, column 14: \"version\" must be text in double quotes, such as \"2.10\"; found the number "
       "2.10"},
      {"a member in another case as a number", "{\"Version\":3}",
       "vmware.json line 1, column 12: \"Version\" must be text in double quotes, such as \"3\"; found the number 3"},
      {"a password as a number: its digits are not shown", "{\"password\": 73519468}",
       "vmware.json line 1, column 14: \"password\" must be text in double quotes; found a number"},
      {"a password as an object", "{\"uri\":\"vc\",\n\"password\":\n  {\"value\": \"Hunter2-pw\"}}",
       "vmware.json line 3, column 3: \"password\" must be text in double quotes; found an object"},
      {"an array", "{\"server\": [\"https://packages.example/\"]}",
       "vmware.json line 1, column 12: \"server\" must be text in double quotes; found an array"},
      {"true", "{\"caFile\":true}", "vmware.json line 1, column 11: \"caFile\" must be text in double quotes; found true"},
      {"a tool setting", "{\"encryptionKey\": 16}",
       "vmware.json line 1, column 19: \"encryptionKey\" must be text in double quotes; found a number"},
      {"the first of two wrong kinds", "{\"username\":5,\"uri\":\"vc\",\"version\":6}",
       "vmware.json line 1, column 13: \"username\" must be text in double quotes, such as \"5\"; found the number 5"},
      {"a wrong kind even when the key comes again", "{\"username\":5,\"username\":\"u\"}",
       "vmware.json line 1, column 13: \"username\" must be text in double quotes, such as \"5\"; found the number 5"},
      {"an array at the top", "[{\"uri\":\"vc\"}]",
       "vmware.json line 1, column 1: the settings must be one JSON object, " + object_example + "; found an array"},
      {"text at the top", "\n  \"vc.example\"",
       "vmware.json line 2, column 3: the settings must be one JSON object, " + object_example +
           "; found text in double quotes"},
      {"a syntax error after a wrong kind: the syntax first", "{\"version\": 2, \"uri\": }",
       "vmware.json line 1, column 23: not valid JSON: expected a value"},
      {"a number too large", "{\"password\": 1e999}", "vmware.json line 1, column 18: not valid JSON: a number too large to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(c.content);
    CapturedLog log;
    auto conf = ReadSettingsFile();
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().message, c.message);
    EXPECT_EQ(conf.error().kind, ErrorKind::Settings);
    EXPECT_EQ(log.Plain(), failed(c.message));
    EXPECT_EQ(log.Plain().find("Hunter2"), std::string::npos);
    EXPECT_EQ(log.Plain().find("73519468"), std::string::npos);
  }
}

TEST_F(ReadConfFileTest, MissingFileAsksForConfiguration) {
  CapturedLog log;
  auto conf = readSettings();
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->vcenter_address, "");
  EXPECT_EQ(log.Plain(), std::string(kLoading) +
                              "\nNo configuration available. Asking for configuration.\n"
                              "<DEBUG> There is no configuration available at\n");
}

// The settings decide where the run logs in and what it registers: a file that another user
// could have written, or that is no regular file, stops the run before anything is asked.
TEST_F(ReadConfFileTest, AFileOthersCouldHaveWrittenStopsTheRun) {
  const std::string others = ", who may have put anything in it: check it, then ";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
    bool needs_root = false;
  } cases[] = {
      {"a directory", [] { ASSERT_EQ(mkdir("vmware.json", 0755), 0); },
       "vmware.json is a directory, not a regular file: remove it or replace it with the settings file"},
      {"a FIFO", [] { ASSERT_EQ(mkfifo("vmware.json", 0600), 0); },
       "vmware.json is a FIFO, not a regular file: remove it or replace it with the settings file"},
      {"others can write it", [this] { WriteConf(R"({"password":"pw"})", 0602); },
       "vmware.json can be written by other users (mode 0602)" + others + "run chmod go-w vmware.json"},
      {"another user's", [this] {
         WriteConf(R"({"uri":"vc"})");
         ASSERT_EQ(chown("vmware.json", 65534, 65534), 0);
       },
       "vmware.json belongs to another user (uid 65534)" + others +
           "make it yours (chown) or replace it with the settings file",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;  // only root gives a file away
    c.make();
    CapturedLog log;
    // Opening a FIFO for reading waits for a writer: should the read hang on the one there,
    // opening it for writing lets the read go on, so that the test fails instead of never ending.
    auto call = std::async(std::launch::async, [] { return ReadSettingsFile(); });
    if (call.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << "waited on vmware.json";
      int fd = open("vmware.json", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
    auto conf = call.get();
    EXPECT_EQ(conf ? "read" : conf.error().message, c.error);
    EXPECT_EQ(log.Plain(), std::string(kLoading) + "ERROR\n") << "nothing asked, nothing taken";
    std::filesystem::remove("vmware.json");
  }
}

// The parser's messages quote the text it last read, which may be part of a password: the error
// line says where and what in words only.
TEST_F(ReadConfFileTest, ASyntaxErrorSaysWhereAndQuotesNothing) {
  struct Case {
    const char* name;
    std::string content;
    std::string why;
  } cases[] = {
      {"unquoted password", "{\"uri\":\"vc\",\n  \"password\": tHunter2-pw}",
       "line 2, column 16: not valid JSON: a word that is not true, false or null: text goes in double quotes"},
      {"password without its closing quote", "{\"password\":\"Hunter2-pw",
       "line 1, column 24: not valid JSON: text without its closing double quote"},
      {"control character in a password", "{\"password\":\"Hunter2\x01-pw\"}",
       "line 1, column 21: not valid JSON: invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001"},
      {"a password that reads like the parser's words", "{\"password\":\"Hunter2; expected string literal",
       "line 1, column 46: not valid JSON: text without its closing double quote"},
      {"a line break in a password", "{\"password\":\"Hunter2\n-pw\"}",
       "line 1, column 21: not valid JSON: text runs to the end of the line without its closing double quote"},
  };
  for (const auto& c : cases) {
    WriteConf(c.content);
    CapturedLog log;
    auto conf = ReadSettingsFile();
    EXPECT_FALSE(conf) << c.name;
    EXPECT_EQ(log.Plain(), failed("vmware.json " + c.why)) << c.name;
    EXPECT_EQ(log.Plain().find("Hunter2"), std::string::npos) << c.name;
  }
}

TEST_F(ReadConfFileTest, APasswordOthersCanReadGetsOneWarning) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool warned;
  } cases[] = {
      {"password, group can read", R"({"password":"pw","uri":"vc"})", 0640, true},
      {"password, everyone can read", R"({"password":"pw"})", 0644, true},
      {"password, owner only", R"({"password":"pw"})", 0600, false},
      {"no password", R"({"uri":"vc","keystore":"ks"})", 0644, false},
      {"password in a file that fails to decode", R"({"password":"pw","uri":5})", 0644, true},
  };
  const std::string warning = "<WARN> vmware.json holds a password and other users can read it: run chmod 600 "
                              "vmware.json\n";
  for (const auto& c : cases) {
    WriteConf(c.content, c.mode);
    CapturedLog log;
    auto conf = ReadSettingsFile();
    const std::string out = log.Plain();
    EXPECT_EQ(out.ends_with(warning), c.warned) << c.name << ": " << out;
    EXPECT_EQ(out.find("pw\""), std::string::npos) << c.name;
  }
}

TEST(ChooseSettingsFile, TheOptionWinsOverTheVariableWhichWinsOverVmwareJson) {
  struct Case {
    std::string option;
    std::optional<std::string> variable;
    std::string path, given_by;
  } cases[] = {
      {"", std::nullopt, "vmware.json", ""},
      {"", "", "vmware.json", ""},  // an empty variable counts as unset
      {"", "/etc/brivane/settings.json", "/etc/brivane/settings.json", "BRIVANE_CONFIG"},
      {"mine.json", "/etc/brivane/settings.json", "mine.json", "-config"},
      {"mine.json", std::nullopt, "mine.json", "-config"},
  };
  for (const auto& c : cases) {
    auto lookup = [&c](const std::string& name) {
      return name == "BRIVANE_CONFIG" ? c.variable : std::optional<std::string>();
    };
    SettingsFileChoice choice = ChooseSettingsFile(c.option, lookup);
    EXPECT_EQ(choice.path, c.path) << c.option << " " << c.variable.value_or("(unset)");
    EXPECT_EQ(choice.given_by, c.given_by) << c.option << " " << c.variable.value_or("(unset)");
  }
}

// A file named by -config or BRIVANE_CONFIG passes the checks vmware.json does, and every message
// names it by the path given; one that is not there is a mistake, not a wish to be asked.
TEST_F(ReadConfFileTest, ANamedFileIsCheckedAsVmwareJsonAndNamedAsGiven) {
  ASSERT_EQ(mkdir("elsewhere", 0700), 0);
  WriteConf(R"({"uri": "from-vmware-json"})");
  auto write = [](const std::string& content, mode_t mode) {
    std::ofstream("elsewhere/s.json", std::ios::binary) << content;
    chmod("elsewhere/s.json", mode);
  };
  const std::string loading_failed = std::string(kLoading) + "Failed to read config file. Asking for configuration.\n";
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    mode_t mode;
    SettingsFileChoice choice;
    std::string error;  // empty: read
    std::string output;
  } cases[] = {
      {"read, with its warnings", R"({"uri": "vc", "password": "pw", "Url": "x"})", 0640,
       {"elsewhere/s.json", "-config"}, "",
       kOk + "<WARN> elsewhere/s.json: unknown member \"Url\" ignored; did you mean \"uri\"?\n"
             "<WARN> elsewhere/s.json holds a password and other users can read it: run chmod 600 elsewhere/s.json\n"},
      {"not valid", "{\"uri\": \"vc\",}", 0600, {"elsewhere/s.json", "BRIVANE_CONFIG"},
       "elsewhere/s.json line 1, column 14: not valid JSON: expected a member name after \",\"",
       loading_failed + "<ERROR> Failed to read config file: elsewhere/s.json line 1, column 14: not valid JSON: "
                        "expected a member name after \",\"\n"},
      {"others could have written it", R"({"uri": "vc"})", 0602, {"elsewhere/s.json", "-config"},
       "elsewhere/s.json can be written by other users (mode 0602), who may have put anything in it: check it, "
       "then run chmod go-w elsewhere/s.json",
       std::string(kLoading) + "ERROR\n"},
      {"given by the option, not there", "", 0, {"elsewhere/none.json", "-config"},
       "the settings file given by -config was not found: elsewhere/none.json", std::string(kLoading) + "ERROR\n"},
      {"given by the variable, not there", "", 0, {"elsewhere/none.json", "BRIVANE_CONFIG"},
       "the settings file given by BRIVANE_CONFIG was not found: elsewhere/none.json",
       std::string(kLoading) + "ERROR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) write(c.content, c.mode);
    CapturedLog log;
    auto conf = ReadSettingsFile(c.choice);
    if (c.error.empty()) {
      ASSERT_TRUE(conf) << conf.error().message;
      EXPECT_EQ((*conf)->vcenter_address, "vc") << "the named file, not vmware.json";
    } else {
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().message, c.error);
      EXPECT_EQ(conf.error().kind, ErrorKind::Settings);
    }
    EXPECT_EQ(log.Plain(), c.output);
    std::filesystem::remove("elsewhere/s.json");
  }
}

TEST(SettingsFromANamedFile, AreToBeMendedInThatFile) {
  Settings conf{.encryption_key = "short"};
  const SettingsSources sources = SourcesOfSettingsFile(conf, "/etc/brivane/settings.json");
  auto checked = CheckSettings(conf, sources);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message.starts_with(
      "The setting encryptionKey in /etc/brivane/settings.json must be exactly 16 bytes long"))
      << checked.error().message;

  CapturedLog log;
  class EndedInput : public Console {
   public:
    Result<std::optional<std::string>> ReadLine() override { return std::nullopt; }
    SecretInput ReadSecret() override { return {"", Error{"EOF", ErrorKind::EndOfInput}}; }
    bool IsTerminal() override { return false; }
    Result<bool> InputEnded() override { return true; }
  } console;
  SettingsSources prompted = sources;
  Settings missing{.username = "u", .vcenter_address = "vc", .keystore_password = "k"};
  auto asked = AskForMissingSettings(missing, console, &prompted);
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().message.find("put it in /etc/brivane/settings.json (\"password\")"), std::string::npos)
      << asked.error().message;
}

TEST(CheckSettings, RefusesWhatWouldGoWrongBeforeAnyConnection) {
  struct Case {
    const char* name;
    Settings conf;
    std::string error_part;  // empty: accepted
  } cases[] = {
      {"defaults", {}, ""},
      {"a 16-byte key", {.encryption_key = "0123456789abcdef"}, ""},
      {"a short key", {.encryption_key = "short"}, "encryptionKey in vmware.json must be exactly 16 bytes long"},
      {"a 24-byte key", {.encryption_key = "0123456789abcdef01234567"}, "must be exactly 16 bytes"},
      {"16 characters, more bytes", {.encryption_key = "0123456789abcde\xC3\xA9"}, "must be exactly 16 bytes"},
      {"HTTPS in capitals", {.vcenter_address = "HTTPS://vc.example/sdk"}, ""},
      {"Http, mixed case", {.vcenter_address = "Http://vc.example"}, ""},
      {"host and port", {.vcenter_address = "vc.example:8443"}, ""},
      {"another scheme", {.vcenter_address = "ftp://vc.example"}, "names the scheme \"ftp\""},
      {"another scheme behind https", {.vcenter_address = "https://FTP://vc.example"}, "names the scheme \"FTP\""},
      {"user and password", {.vcenter_address = "https://root:Secr3t@vc.example/sdk"}, "holds a user name or password"},
      {"user alone, no scheme", {.vcenter_address = "root@vc.example"}, "holds a user name or password"},
      {"server with user info", {.package_server = "https://u:Secr3t@packages.example/"}, "The setting server in"},
      {"server with @ in its path", {.package_server = "https://packages.example/a@b/"}, ""},
      {"server that does not parse", {.package_server = "https://packages.example/brn/%zz/"},
       "The setting server in vmware.json is not a valid URL"},
      {"server with user info that does not parse", {.package_server = "https://u:Secr3t@packages.example/%zz/"},
       "The setting server in vmware.json is not a valid URL"},
      {"thumbprint with colons, lower case",
       {.server_thumbprint = "5e:61:a0:0b:19:d3:42:77:8c:3f:e4:6d:90:21:ab:cd:ef:01:23:45"}, ""},
      {"thumbprint without colons", {.server_thumbprint = "5E61A00B19D342778C3FE46D9021ABCDEF012345"}, ""},
      {"thumbprint too short", {.server_thumbprint = "5E:61:A0"}, "serverThumbprint in vmware.json is not a SHA-1"},
      {"SHA-256 given as thumbprint", {.server_thumbprint = std::string(64, 'A')}, "not a SHA-1 fingerprint"},
      {"thumbprint with stray colons", {.server_thumbprint = "5E6:1A00B19D342778C3FE46D9021ABCDEF012345"},
       "not a SHA-1"},
  };
  for (auto& c : cases) {
    auto checked = CheckSettings(c.conf);
    if (c.error_part.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().message.find(c.error_part), std::string::npos) << c.name << ": "
                                                                             << checked.error().message;
    // Errors name the setting, never its value.
    for (std::string_view secret : {"Secr3t", "root", "short", "0123456789abcde"})
      EXPECT_EQ(checked.error().message.find(secret), std::string::npos) << c.name << ": " << checked.error().message;
  }
}

TEST(CheckSettings, ServerThumbprintIsStoredInTheRegisteredForm) {
  Settings conf{.server_thumbprint = "5e61a00b19d342778c3fe46d9021abcdef012345"};
  ASSERT_TRUE(CheckSettings(conf));
  EXPECT_EQ(conf.server_thumbprint, "5E:61:A0:0B:19:D3:42:77:8C:3F:E4:6D:90:21:AB:CD:EF:01:23:45");
}

TEST(NormalizeVcenterAddress, RemovesSdkSuffixThenSchemesThenLineBreaks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://vc.example/sdk", "vc.example"},
      {"http://vc.example/sdk", "vc.example"},
      {"http://https://vc.example", "vc.example"},
      // Every web scheme goes, in any order and letter case: vCenter is reached over https alone.
      {"https://http://vc.example", "vc.example"},
      {"HTTP://vc.example", "vc.example"},
      {"hTtPs://vc.example/sdk", "vc.example"},
      {"vc.example:8443/path", "vc.example:8443/path"},
      {"https://vc.example/sdk/", "vc.example/sdk/"},
      {"HTTPS://vc.example/SDK", "vc.example/SDK"},
      {"vc.example/sdk/sdk", "vc.example/sdk"},
      {"/sdk", ""},
      {"", ""},
      // Line breaks go anywhere, after the rules above, which see them.
      {"\r\nvc.ex\rample\r\n", "vc.example"},
      {"https://vc.example/sdk\r\n", "vc.example/sdk"},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    Settings conf;
    conf.vcenter_address = c.in;
    conf.NormalizeVcenterAddress();
    EXPECT_EQ(conf.vcenter_address, c.out) << "input: " << c.in;
  }
}

TEST(PrintSettings, ShowsAddressAndUserOnly) {
  CapturedLog log;
  Settings conf{.username = "root", .password = "pw-1", .vcenter_address = "vc", .keystore_password = "ks-1"};
  PrintSettings(conf);
  EXPECT_EQ(log.Plain(), "\nvCenter Settings to be used:\n vCenter URL: vc\n  vCenter Username: root\n");
}

// Replays typed answers; an empty queue reads as the end of input.
class FakeConsole : public Console {
 public:
  std::deque<Result<std::optional<std::string>>> lines;
  std::deque<SecretInput> secrets;
  int line_reads = 0, secret_reads = 0;

  Result<std::optional<std::string>> ReadLine() override {
    ++line_reads;
    if (lines.empty()) return std::nullopt;
    auto line = lines.front();
    lines.pop_front();
    return line;
  }
  SecretInput ReadSecret() override {
    ++secret_reads;
    if (secrets.empty()) return {"", Error{"EOF", ErrorKind::EndOfInput}};
    auto secret = secrets.front();
    secrets.pop_front();
    return secret;
  }
  // A terminal unless a test says otherwise; its input ends where its lines do.
  bool terminal = true;
  bool IsTerminal() override { return terminal; }
  Result<bool> InputEnded() override { return lines.empty(); }
};

SecretInput typed(std::string text) { return {std::move(text), std::nullopt}; }

constexpr const char* kHostPrompt =
    "[Server] vCenter: Please enter the hostname, e.g. vcenter.example.com or IP address: ";
constexpr const char* kUserPrompt = "[Server] vCenter: Please enter the username, e.g. administrator@VSPHERE.LOCAL: ";

std::string passwordPrompts(const std::string& uri) {
  return "[vCenter] Enter your secret password for the vCenter host " + uri +
         ":\n[vCenter] Re-Enter your secret password for the vCenter host " + uri + ":";
}
std::string keystorePrompt(const std::string& uri) {
  return "[vCenter] Enter your keystore password (press enter for default) for the host " + uri + ":";
}

TEST(CompleteSettings, NothingMissingAsksNothing) {
  CapturedLog log;
  Settings conf{.username = "u", .password = "p", .vcenter_address = "vc", .keystore_password = "k"};
  FakeConsole console;
  EXPECT_TRUE(AskForMissingSettings(conf, console));
  EXPECT_EQ(console.line_reads + console.secret_reads, 0);
  EXPECT_EQ(log.Plain(), "");
}

TEST(CompleteSettings, AsksForEverythingMissing) {
  CapturedLog log;
  Settings conf;
  FakeConsole console;
  console.lines = {std::optional<std::string>(""), std::optional<std::string>(""),
                   std::optional<std::string>("vc.example"), std::optional<std::string>(""),
                   std::optional<std::string>(" root@vsphere.local ")};
  console.secrets = {typed("first-pw"), typed("other-pw"), typed("  s3cret "), typed("s3cret\t"), typed("")};
  ASSERT_TRUE(AskForMissingSettings(conf, console));
  EXPECT_EQ(conf.vcenter_address, "https://vc.example/sdk");
  EXPECT_EQ(conf.username, " root@vsphere.local ");
  EXPECT_EQ(conf.password, "s3cret");
  EXPECT_EQ(conf.keystore_password, kDefaultKeystorePassword);
  const std::string uri = "https://vc.example/sdk";
  EXPECT_EQ(log.Plain(), std::string(kHostPrompt) + "<DEBUG> [Server] vCenter used address:\n" + kUserPrompt +
                              passwordPrompts(uri) + "<DEBUG> \n[Error] The password does not match.\n" +
                              passwordPrompts(uri) + keystorePrompt(uri));
  for (const char* secret : {"first-pw", "other-pw", "s3cret", kDefaultKeystorePassword})
    EXPECT_EQ(log.Plain().find(secret), std::string::npos) << secret;
}

TEST(CompleteSettings, PasswordEntriesAreComparedWithoutSurroundingWhiteSpace) {
  struct Case {
    const char* name;
    std::string first, second, stored;
  } cases[] = {
      {"blanks and tabs", " \tpw-1 ", "pw-1\t", "pw-1"},
      {"no-break, ideographic and en spaces", "\xC2\xA0pw-2\xE3\x80\x80", "\xE2\x80\x82pw-2", "pw-2"},
      {"inner white space stays", "p w\xC2\xA0" "3", "p w\xC2\xA0" "3 ", "p w\xC2\xA0" "3"},
      {"a stray byte is not white space", "\xA0pw-4", "\xA0pw-4 ", "\xA0pw-4"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    Settings conf{.username = "u", .vcenter_address = "vc", .keystore_password = "k"};
    FakeConsole console;
    console.secrets = {typed(c.first), typed(c.second)};
    ASSERT_TRUE(AskForMissingSettings(conf, console)) << c.name;
    EXPECT_EQ(conf.password, c.stored) << c.name;
    EXPECT_EQ(console.secret_reads, 2) << c.name;
  }
  CapturedLog log;
  Settings conf{.username = "u", .vcenter_address = "vc"};
  FakeConsole console;
  console.secrets = {typed("pw"), typed("pw"), typed("\xE2\x80\x89 ks-5\xC2\x85")};
  ASSERT_TRUE(AskForMissingSettings(conf, console));
  EXPECT_EQ(conf.keystore_password, "ks-5");
}

TEST(CompleteSettings, EndKeyAtAPasswordPromptAsksAgain) {
  SecretInput end_key{"", Error{"EOF", ErrorKind::EndOfInput}, true};
  for (int at : {0, 1}) {
    CapturedLog log;
    Settings conf{.username = "u", .vcenter_address = "vc", .keystore_password = "k"};
    FakeConsole console;
    if (at == 0) console.secrets = {end_key, typed("pw"), typed("pw")};
    if (at == 1) console.secrets = {typed("ignored"), end_key, typed("pw"), typed("pw")};
    ASSERT_TRUE(AskForMissingSettings(conf, console)) << "end key at read " << at;
    EXPECT_EQ(conf.password, "pw") << at;
    const std::string first = "[vCenter] Enter your secret password for the vCenter host vc:";
    EXPECT_EQ(log.Plain(), (at == 0 ? first : passwordPrompts("vc")) + passwordPrompts("vc")) << at;
  }
}

TEST(CompleteSettings, KeystoreAnswerAndItsDefault) {
  struct Case {
    const char* name;
    SecretInput answer;
    std::string default_keystore;
    std::string keystore;
    std::string logged;
  } cases[] = {
      {"typed answer is trimmed", typed("  ks-7 "), kDefaultKeystorePassword, "ks-7", ""},
      {"enter gives the configured default", typed(" "), "dk-from-file", "dk-from-file", ""},
      {"read failure gives the default", {"", Error{"EOF", ErrorKind::EndOfInput}}, kDefaultKeystorePassword,
       kDefaultKeystorePassword, "<ERROR> EOF\n"},
      {"read failure keeps characters typed before it", {"ks", Error{"Input/output error"}},
       kDefaultKeystorePassword, "ks", "<ERROR> Input/output error\n"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    Settings conf{.username = "u", .password = "p", .vcenter_address = "vc"};
    conf.default_keystore_password = c.default_keystore;
    FakeConsole console;
    console.secrets = {c.answer};
    ASSERT_TRUE(AskForMissingSettings(conf, console)) << c.name;
    EXPECT_EQ(conf.keystore_password, c.keystore) << c.name;
    EXPECT_EQ(log.Plain(), keystorePrompt("vc") + c.logged) << c.name;
  }
}

TEST(CompleteSettings, FailedInputGivesInvalidInput) {
  using Line = Result<std::optional<std::string>>;
  struct Case {
    const char* name;
    Settings conf;
    std::deque<Line> lines;
    std::deque<SecretInput> secrets;
    std::string output;
  } cases[] = {
      {"end of input at the host prompt", {}, {Line(""), Line("")}, {},
       std::string(kHostPrompt) + "<DEBUG> \n[Error] The hostname introduced is not valid.\n"},
      {"read error at the host prompt", {}, {Line(Fail("input line too long"))}, {},
       std::string(kHostPrompt) + "<DEBUG> \n[Error] The hostname introduced is not valid.\n"},
      {"end of input at the user prompt", {.vcenter_address = "vc"}, {}, {},
       std::string(kUserPrompt) + "<DEBUG> \n[Error] The username introduced is not valid.\n"},
      {"first password read fails", {.username = "u", .vcenter_address = "vc"}, {}, {},
       "[vCenter] Enter your secret password for the vCenter host vc:"
       "<DEBUG> \n[Error] The password introduced is not valid.\n"},
      {"second password read fails", {.username = "u", .vcenter_address = "vc"}, {}, {typed("pw")},
       passwordPrompts("vc") + "<DEBUG> \n[Error] The password introduced is not valid.\n"},
  };
  for (auto& c : cases) {
    CapturedLog log;
    FakeConsole console;
    console.lines = c.lines;
    console.secrets = c.secrets;
    auto result = AskForMissingSettings(c.conf, console);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "invalid input") << c.name;
    EXPECT_EQ(log.Plain(), c.output) << c.name;
  }
}

constexpr const char* kNobodyToAnswer =
    "Nobody can answer the prompts (standard input is no terminal and has ended): ";

// Without a terminal, answers still come from the input; once it has ended with a setting
// missing, one error names every setting still missing and where to give it.
TEST(CompleteSettings, InputThatIsNoTerminalAndHasEndedNamesEverySettingStillMissing) {
  using Line = Result<std::optional<std::string>>;
  const std::string all_four =
      std::string(kNobodyToAnswer) +
      "the vCenter address is not set: put it in vmware.json (\"uri\"), BRIVANE_URI or -url; "
      "the username is not set: put it in vmware.json (\"username\"), BRIVANE_USERNAME or -user; "
      "the password is not set: put it in vmware.json (\"password\"), BRIVANE_PASSWORD or -pass; "
      "the keystore password is not set: put it in vmware.json (\"keystore\") or BRIVANE_KEYSTORE";
  const std::string password_prompt = "[vCenter] Enter your secret password for the vCenter host vc:";
  struct Case {
    const char* name;
    Settings conf;
    std::deque<Line> lines;
    std::string message;  // "invalid input": the input failed, or holds what cannot answer
    std::string output;
    std::string address_after;
  } cases[] = {
      {"nothing set, nothing to read", {}, {}, all_four, std::string(kHostPrompt) + "\n", ""},
      {"blank lines, then the end", {}, {Line(""), Line("")}, all_four, std::string(kHostPrompt) + "\n", ""},
      {"host and user piped, then the end", {}, {Line("vc.example"), Line("root")},
       std::string(kNobodyToAnswer) +
           "the password is not set: put it in vmware.json (\"password\"), BRIVANE_PASSWORD or -pass; "
           "the keystore password is not set: put it in vmware.json (\"keystore\") or BRIVANE_KEYSTORE",
       std::string(kHostPrompt) + "<DEBUG> [Server] vCenter used address:\n" + kUserPrompt +
           "[vCenter] Enter your secret password for the vCenter host https://vc.example/sdk:\n",
       "https://vc.example/sdk"},
      {"the password alone", {.username = "u", .vcenter_address = "vc", .keystore_password = "k"}, {},
       std::string(kNobodyToAnswer) +
           "the password is not set: put it in vmware.json (\"password\"), BRIVANE_PASSWORD or -pass",
       password_prompt + "\n", "vc"},
      // A pipe cannot hide what it holds: a password in it answers nothing, as before.
      {"a password piped", {.username = "u", .vcenter_address = "vc"}, {Line("Piped-Pass-1"), Line("Piped-Pass-1")},
       "invalid input", password_prompt + "<DEBUG> \n[Error] The password introduced is not valid.\n", "vc"},
      {"read error at the host prompt", {}, {Line(Fail("Input/output error"))}, "invalid input",
       std::string(kHostPrompt) + "<DEBUG> \n[Error] The hostname introduced is not valid.\n", ""},
  };
  for (auto& c : cases) {
    CapturedLog log;
    FakeConsole console;
    console.terminal = false;
    console.lines = c.lines;
    auto result = AskForMissingSettings(c.conf, console);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().kind == ErrorKind::Settings, c.message != "invalid input") << c.name;
    EXPECT_EQ(log.Plain(), c.output) << c.name;
    EXPECT_EQ(c.conf.vcenter_address, c.address_after) << c.name;
    EXPECT_EQ(console.secret_reads, 0) << c.name;
  }
}

// The keystore password has its default: without a terminal, as before, it takes it.
TEST(CompleteSettings, OnlyTheKeystorePasswordMissingWithoutATerminalTakesItsDefault) {
  CapturedLog log;
  Settings conf{.username = "u", .password = "p", .vcenter_address = "vc"};
  FakeConsole console;
  console.terminal = false;
  ASSERT_TRUE(AskForMissingSettings(conf, console));
  EXPECT_EQ(conf.keystore_password, kDefaultKeystorePassword);
}

TEST(CompleteSettings, TheAnswersAreMarkedAsFromThePrompt) {
  CapturedLog log;
  Settings conf{.username = "file-user"};
  SettingsSources sources;
  sources.Set("username", SettingSource::File);
  FakeConsole console;
  console.lines = {std::optional<std::string>("vc.example")};
  console.secrets = {typed("pw"), typed("pw"), typed("")};
  ASSERT_TRUE(AskForMissingSettings(conf, console, &sources));
  EXPECT_EQ(sources.Text(),
            "username=file, password=prompt, uri=prompt, server=default, keystore=prompt, version=default, "
            "defaultKeystorePassword=default, encryptionKey=default, caFile=default, serverThumbprint=default");
}

TEST(CompleteSettings, TypedHostWithAPasswordIsRefusedBeforeAnyPromptShowsIt) {
  CapturedLog log;
  FakeConsole console;
  console.lines = {Result<std::optional<std::string>>(std::string("root:Secr3t@vc.example"))};
  Settings conf{.username = "u", .keystore_password = "k"};
  auto result = AskForMissingSettings(conf, console);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("holds a user name or password"), std::string::npos);
  EXPECT_EQ(log.Plain(), kHostPrompt);
  EXPECT_EQ(console.secret_reads, 0);
}

}  // namespace
}  // namespace brivane
