#include "tls/certificate_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "plugin_fixture.h"

namespace brivane {
namespace {

using fakes::PluginUnderTest;

const char* const kLabel = "vCenter Brivane Plugin";
const char* const kSummary =
    "vCenter Brivane plugin allows to manage Brivane with capability to supply automatic provisioning, snapshots, "
    "replicas and many more funcionalities.";

// The privileges and their labels, kept once for the C++ and the Python tests.
nlohmann::json ExpectedPrivileges() {
  std::ifstream file(BRIVANE_SOURCE_DIR "/tests/support/extension_privileges.json");
  return nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
}

void ExpectPluginDescription(const Description& d, const char* where) {
  EXPECT_EQ(d.label, kLabel) << where;
  EXPECT_EQ(d.summary, kSummary) << where;
}

TEST(CreateExtension, RecordHoldsEveryValueOfTheRegistration) {
  PluginUnderTest t;
  t.conf().package_server = "https://127.0.0.1:8443";
  Extension e = t.plugin().CreateExtension("https://127.0.0.1:8443/plugin_2.4.0.zip", "2.4.0", fakes::kKnownThumbprint);

  ExpectPluginDescription(e.description, "record");
  EXPECT_EQ(e.key, "com.brivane.brn");
  EXPECT_EQ(e.company, "Marlowick.Brivane");
  EXPECT_EQ(e.type, "");
  EXPECT_EQ(e.version, "2.4.0");
  EXPECT_EQ(e.subjectName, "");
  EXPECT_EQ(e.lastHeartbeatTime, t.clock.Now());

  std::vector<std::string> tasks;
  for (const auto& task : e.taskList) tasks.push_back(task.taskID);
  EXPECT_EQ(tasks, (std::vector<std::string>{"BrivaneCreateDatastoreTask", "BrivaneExpandDatastoreTask",
                                             "BrivaneRemoveDatastoreTask"}));
  ASSERT_EQ(e.eventList.size(), 1u);
  EXPECT_EQ(e.eventList[0].eventID, "brivane-alert");
  EXPECT_EQ(e.eventList[0].eventTypeSchema, "");

  const nlohmann::json expected = ExpectedPrivileges();
  ASSERT_TRUE(expected.is_object()) << "tests/support/extension_privileges.json does not read as JSON";
  std::vector<std::string> privileges;
  for (const auto& p : e.privilegeList) {
    privileges.push_back(p.privID);
    EXPECT_EQ(p.privGroupName, expected["group"].get<std::string>()) << p.privID;
  }
  EXPECT_EQ(privileges, expected["privileges"].get<std::vector<std::string>>());

  ASSERT_EQ(e.resourceList.size(), 1u);
  EXPECT_EQ(e.resourceList[0].locale, "en");
  EXPECT_EQ(e.resourceList[0].module, "auth");
  const auto labels = expected["labels"].get<std::vector<std::pair<std::string, std::string>>>();
  std::vector<std::pair<std::string, std::string>> data;
  for (const auto& kv : e.resourceList[0].data) data.emplace_back(kv.key, kv.value);
  EXPECT_EQ(data, labels);

  ASSERT_EQ(e.server.size(), 1u);
  const ExtensionServerInfo& s = e.server[0];
  EXPECT_EQ(s.url, "https://127.0.0.1:8443/plugin_2.4.0.zip");
  ExpectPluginDescription(s.description, "server entry");
  EXPECT_EQ(s.company, "Marlowick, Inc");
  EXPECT_EQ(s.type, "vsphere-client-serenity");
  EXPECT_EQ(s.adminEmail, std::vector<std::string>{"string"});
  EXPECT_EQ(s.serverThumbprint, fakes::kKnownThumbprint);

  ASSERT_EQ(e.client.size(), 1u);
  const ExtensionClientInfo& c = e.client[0];
  EXPECT_EQ(c.version, "2.4.0");
  ExpectPluginDescription(c.description, "client entry");
  EXPECT_EQ(c.company, "Marlowick, Inc");
  EXPECT_EQ(c.type, "vsphere-client-serenity");
  EXPECT_EQ(c.url, "https://127.0.0.1:8443/plugin_2.4.0.zip");

  EXPECT_EQ(t.out(), "") << "building the record probes nothing";
}

TEST(CreateExtension, EmptyVersionIsEmptyInTheRecordAndTheClientEntry) {
  PluginUnderTest t;
  t.conf().package_server = "https://127.0.0.1:1";
  Extension e = t.plugin().CreateExtension("https://127.0.0.1:1/plugin_.zip", "", fakes::kKnownThumbprint);
  EXPECT_EQ(e.version, "");
  ASSERT_EQ(e.client.size(), 1u);
  EXPECT_EQ(e.client[0].version, "");
}

TEST(ThumbprintSHA1, FormatsTheDigestAsUpperCaseHexPairs) {
  // SHA-1("abc") = a9993e364706816aba3e25717850c26c9cd0d89d
  EXPECT_EQ(ThumbprintSHA1("abc"), "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D");

  // Find an input whose digest starts with a zero byte: its leading pair is kept as "00".
  std::string leading_zero;
  for (int i = 0; i < 100000 && leading_zero.empty(); ++i) {
    std::string candidate = "certificate-" + std::to_string(i);
    if (ThumbprintSHA1(candidate).starts_with("00:")) leading_zero = candidate;
  }
  ASSERT_FALSE(leading_zero.empty());

  const std::regex shape("([0-9A-F]{2}:){19}[0-9A-F]{2}");
  for (const std::string& input : {std::string(), std::string("abc"), leading_zero, std::string(5000, '\xff')}) {
    std::string thumbprint = ThumbprintSHA1(input);
    EXPECT_EQ(thumbprint.size(), 59u) << thumbprint;
    EXPECT_TRUE(std::regex_match(thumbprint, shape)) << thumbprint;
  }
}

}  // namespace
}  // namespace brivane
