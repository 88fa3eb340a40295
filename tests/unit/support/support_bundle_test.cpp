#include "support/support_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/settings_file.h"
#include "base/build_config.h"
#include "temporary_working_directory.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms);
}

// The unpacked bundle: entry names in archive order, their contents and modification times.
struct Unpacked {
  std::vector<std::string> names;
  std::map<std::string, std::string> files;
  std::map<std::string, std::time_t> times;
};

Unpacked unpack(const fs::path& path) {
  Unpacked out;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    ADD_FAILURE() << "cannot open " << path << ": libzip error " << error;
    return out;
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st), 0);
    std::string data(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    if (file) {
      EXPECT_EQ(zip_fread(file, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
      zip_fclose(file);
    }
    out.names.push_back(st.name);
    out.files[st.name] = data;
    out.times[st.name] = st.mtime;
  }
  zip_close(archive);
  return out;
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Settings with distinctive secrets, as a run that read them from vmware.json would hold them.
Settings distinctiveSettings() {
  Settings settings;
  settings.username = "administrator@vsphere.local";
  settings.password = "Zq7-Password-Marker!";
  settings.vcenter_address = "vc.example.test";
  settings.package_server = "https://packages.example.test/";
  settings.keystore_password = "Kx9-Keystore\"Marker";
  settings.version = "4.2.0";
  settings.default_keystore_password = "Dk3-DefaultKeystore";
  settings.encryption_key = "Ek5-SixteenBytes";
  settings.ca_file = "ca.pem";
  return settings;
}

TEST(SupportBundleName, IsTheUtcSecondInCompactForm) {
  struct Case {
    std::chrono::system_clock::time_point at;
    const char* name;
  } cases[] = {
      {utc(2026, 3, 1, 9, 5, 7, 999), "brivane-support-20260301T090507Z.zip"},
      {utc(1999, 12, 31, 23, 59, 59), "brivane-support-19991231T235959Z.zip"},
      {utc(2028, 2, 29, 0, 0, 0), "brivane-support-20280229T000000Z.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(SupportBundleName(c.at), c.name);
}

// The members are read back by the settings file's own reader under the same names: what is
// written is what vmware.json calls it.
TEST(RedactedSettingsJson, NamesTheMembersAsVmwareJsonAndHidesEverySecretThatIsSet) {
  Settings settings;
  const char* file =
      R"({"username": "ops@vsphere.local", "password": "Zq7-Password-Marker!", "uri": "vc.example.test",
      "server": "https://packages.example.test/", "keystore": "", "version": "4.2.0",
      "defaultKeystorePassword": "Dk3-DefaultKeystore", "encryptionKey": "Ek5-SixteenBytes", "caFile": "ca.pem",
      "serverThumbprint": "AB:CD"})";
  ASSERT_TRUE(DecodeSettingsFile(file, settings));

  auto written = nlohmann::ordered_json::parse(RedactedSettingsJson(settings));
  nlohmann::ordered_json expected = {
      {"username", "ops@vsphere.local"},
      {"password", "<redacted>"},
      {"uri", "vc.example.test"},
      {"server", "https://packages.example.test/"},
      {"keystore", ""},  // not set: stays empty
      {"version", "4.2.0"},
      {"defaultKeystorePassword", "<redacted>"},
      {"encryptionKey", "<redacted>"},
      {"caFile", "ca.pem"},
      {"serverThumbprint", "AB:CD"},
  };
  EXPECT_EQ(written, expected);
}

// Support may read the settings' members as they always were: the sources come as one more.
TEST(RedactedSettingsJson, GivesWhereEachSettingCameFromAfterTheSettings) {
  Settings settings;
  settings.username = "ops@vsphere.local";
  settings.password = "Zq7-Password-Marker!";
  SettingsSources sources;
  sources.Set("username", SettingSource::Option);
  sources.Set("password", SettingSource::EnvironmentFile);
  sources.Set("uri", SettingSource::Prompt);
  sources.Set("version", SettingSource::File);
  sources.SetFile("/etc/brivane/settings.json");

  auto without = nlohmann::ordered_json::parse(RedactedSettingsJson(settings));
  auto with = nlohmann::ordered_json::parse(RedactedSettingsJson(settings, &sources));
  ASSERT_TRUE(with.contains("sources"));
  nlohmann::ordered_json expected_sources = {
      {"username", "option"}, {"password", "environment"}, {"uri", "prompt"},
      {"server", "default"},  {"keystore", "default"},     {"version", "file"},
      {"defaultKeystorePassword", "default"}, {"encryptionKey", "default"}, {"caFile", "default"},
      {"serverThumbprint", "default"},
  };
  EXPECT_EQ(with["sources"], expected_sources);
  EXPECT_EQ(with["settingsFile"], "/etc/brivane/settings.json");
  with.erase("sources");
  with.erase("settingsFile");
  EXPECT_EQ(with, without);
  EXPECT_FALSE(without.contains("sources"));
}

class SupportBundle : public ::testing::Test {
 protected:
  fakes::TemporaryDirectory dir{"support-bundle"};
  Settings settings = distinctiveSettings();
  std::chrono::system_clock::time_point now = utc(2026, 3, 1, 9, 5, 7, 250);

  SupportBundleContents contents() {
    SupportBundleContents c;
    c.report_text = "✓ vCenter can be reached\n✗ login: password Zq7-Password-Marker! refused\n";
    c.report_json = R"({"checks":[{"detail":"keystore Kx9-Keystore\"Marker"}]})";
    c.settings = &settings;
    c.log_paths = {(dir.Path() / "vcenter-brivane.log").string(),
                   (dir.Path() / "vcenter-brivane.log.1").string()};
    c.directory = dir.Path().string();
    return c;
  }
};

TEST_F(SupportBundle, HoldsTheReportsVersionSystemSettingsAndLogsWithoutSecrets) {
  // The password also as Basic authorization carries it with its user name.
  writeFile(dir.Path() / "vcenter-brivane.log",
            "=== run ===\nline with Ek5-SixteenBytes\n"
            "Basic YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOlpxNy1QYXNzd29yZC1NYXJrZXIh\n");
  writeFile(dir.Path() / "vcenter-brivane.log.1", "an older run\n");

  auto written = WriteSupportBundle(contents(), now);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, (dir.Path() / "brivane-support-20260301T090507Z.zip").string());
  struct stat st {};
  ASSERT_EQ(stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Unpacked bundle = unpack(*written);
  EXPECT_THAT(bundle.names, ::testing::ElementsAre("troubleshoot-report.txt", "troubleshoot-report.json",
                                                   "version.txt", "system.txt", "settings.json",
                                                   "vcenter-brivane.log", "vcenter-brivane.log.1"));
  EXPECT_EQ(bundle.files["troubleshoot-report.txt"],
            "✓ vCenter can be reached\n✗ login: password <redacted> refused\n");
  EXPECT_EQ(bundle.files["troubleshoot-report.json"], R"({"checks":[{"detail":"keystore <redacted>"}]})");
  EXPECT_EQ(bundle.files["settings.json"], RedactedSettingsJson(settings));
  EXPECT_EQ(bundle.files["vcenter-brivane.log"], "=== run ===\nline with <redacted>\nBasic <redacted>\n");
  EXPECT_EQ(bundle.files["vcenter-brivane.log.1"], "an older run\n");
  EXPECT_THAT(bundle.files["version.txt"],
              ::testing::StartsWith(std::string("vcenter-brivane: ") + BRIVANE_TOOL_VERSION + "\n"));
  for (const char* name :
       {"Build type: ", "Compiler: ", "C++ standard: 23", "Download host: ", "Sanitizers: "})
    EXPECT_THAT(bundle.files["version.txt"], HasSubstr(name));
  for (const char* name : {"Operating system: ", "Machine: ", "OpenSSL: OpenSSL 3",
                           "libcurl: ", "libzip: ", "pugixml: 1.", "nlohmann/json: 3.", "Boost: 1."})
    EXPECT_THAT(bundle.files["system.txt"], HasSubstr(name));

  for (const auto& [name, data] : bundle.files) {
    for (const SettingsSecret& secret : SecretsOf(settings))
      EXPECT_THAT(data, Not(HasSubstr(secret.value))) << name;
  }
  // Dated as the bundle (the zip keeps local time to the even second).
  for (const auto& [name, time] : bundle.times)
    EXPECT_LE(std::abs(time - std::chrono::system_clock::to_time_t(now)), 1) << name;
}

TEST_F(SupportBundle, LeavesOutWhatIsAbsentAndRefusesALinkAtTheLogsName) {
  writeFile(dir.Path() / "elsewhere", "not the tool's log\n");
  fs::create_symlink(dir.Path() / "elsewhere", dir.Path() / "vcenter-brivane.log");
  SupportBundleContents c = contents();
  c.settings = nullptr;

  auto written = WriteSupportBundle(c, now);
  ASSERT_TRUE(written) << written.error().message;
  Unpacked bundle = unpack(*written);
  EXPECT_THAT(bundle.names, ::testing::ElementsAre("troubleshoot-report.txt", "troubleshoot-report.json",
                                                   "version.txt", "system.txt", "not-included.txt"));
  EXPECT_THAT(bundle.files["not-included.txt"],
              ::testing::MatchesRegex("vcenter-brivane.log: .* is a symbolic link.*\n"));
  // Without settings, nothing is known to redact.
  EXPECT_THAT(bundle.files["troubleshoot-report.txt"], HasSubstr("Zq7-Password-Marker!"));
}

TEST_F(SupportBundle, FailsWithoutLeavingAPartWhenTheDirectoryCannotBeWritten) {
  SupportBundleContents c = contents();
  c.directory = (dir.Path() / "missing").string();
  auto written = WriteSupportBundle(c, now);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message, HasSubstr("missing"));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// The run log's line of sources: the settings file named only when it is not vmware.json, which
// scripts that read the line have always assumed.
TEST(SettingsSources, TextNamesTheSettingsFileWhenItIsAnother) {
  SettingsSources sources;
  sources.Set("uri", SettingSource::File);
  const std::string members =
      "username=default, password=default, uri=file, server=default, keystore=default, version=default, "
      "defaultKeystorePassword=default, encryptionKey=default, caFile=default, serverThumbprint=default";
  EXPECT_EQ(sources.Text(), members);
  sources.SetFile("../settings\n.json");
  EXPECT_EQ(sources.Text(), members + "; settings file: ../settings\\n.json");
}

}  // namespace
}  // namespace brivane
