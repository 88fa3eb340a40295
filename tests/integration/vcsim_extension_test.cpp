// The client against the vCenter simulator (tests/vcsim): a record with every field registered
// through it reads back the same through the client and through VMware's Python SDK.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "extension_samples.h"
#include "soap_test_server.h"
#include "temporary_working_directory.h"
#include "vsphere/http_client.h"

extern char** environ;

namespace brivane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "administrator@vsphere.local";
constexpr const char* kPassword = "Sim<&>\"']]>pw";

std::filesystem::path VcsimBinary() {
  if (const char* bin = std::getenv("VCSIM_BIN"); bin && *bin) return bin;
  return std::filesystem::path(BRIVANE_BINARY_DIR) / "vcsim";
}

// One simulator process on a free loopback port, stopped with the object.
class Vcsim {
 public:
  explicit Vcsim(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto ready = dir / "ready.json";
    std::vector<std::string> args = {VcsimBinary().string(),
                                     "-listen", "127.0.0.1:0",
                                     "-control", "127.0.0.1:0",
                                     "-ready-file", ready.string(),
                                     "-cert", vimtest::Certs().cert.string(),
                                     "-key", vimtest::Certs().key.string(),
                                     "-user", kUser,
                                     "-password", kPassword};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid_ > 0 && i < 300 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(100ms);
    std::stringstream text;
    text << std::ifstream(ready).rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_object() && json.contains("vcenter")) address_ = json["vcenter"].get<std::string>();
  }
  ~Vcsim() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// What pyvmomi reads back for the key, or the reason it could not.
std::string ReadBack(const std::string& address, const std::string& key, nlohmann::json& out,
                     const std::filesystem::path& dir) {
  auto colon = address.rfind(':');
  std::ofstream(dir / "credentials") << kUser << "\n" << kPassword << "\n";
  std::string command = "/usr/bin/python3 " BRIVANE_SOURCE_DIR "/tests/support/pyvmomi_read_extension.py " +
                        address.substr(0, colon) + " " + address.substr(colon + 1) + " " +
                        vimtest::Certs().ca.string() + " " + key + " < " + (dir / "credentials").string() + " > " +
                        (dir / "out.json").string() + " 2> " + (dir / "err.txt").string();
  int status = std::system(command.c_str());
  std::stringstream json, err;
  json << std::ifstream(dir / "out.json").rdbuf();
  err << std::ifstream(dir / "err.txt").rdbuf();
  if (status != 0) return "pyvmomi failed: " + err.str();
  out = nlohmann::json::parse(json.str(), nullptr, false);
  return out.is_discarded() ? "no JSON: " + json.str() : "";
}

TEST(VcsimExtensionTest, EveryFieldRegisteredReadsBack) {
  // The test build always makes the simulator: without it this test has nothing to say.
  ASSERT_TRUE(std::filesystem::exists(VcsimBinary())) << "no simulator at " << VcsimBinary();
  fakes::TemporaryDirectory temporary("brivane-vcsim");
  const std::filesystem::path& dir = temporary.Path();
  Vcsim sim(dir / "sim");
  ASSERT_FALSE(sim.Address().empty()) << "simulator did not start";

  Context ctx;
  auto url = ParseUrl("https://" + sim.Address() + "/sdk");
  auto trust = TrustStore::Load(vimtest::Certs().ca.string());
  ASSERT_TRUE(trust) << trust.error().message;
  auto client = NewVimClient({*url, 5000ms, *trust});
  ASSERT_TRUE(client->RetrieveServiceContent(ctx));
  auto login = client->Login(ctx, kUser, kPassword);
  ASSERT_TRUE(login) << login.error().message;
  ASSERT_TRUE(client->Content().extensionManager);
  auto manager = *client->Content().extensionManager;

  Extension e = samples::FullExtension();
  auto registered = client->RegisterExtension(ctx, manager, e);
  ASSERT_TRUE(registered) << registered.error().message;

  nlohmann::json expected = samples::ExpectedJson(e);
  auto found = client->FindExtension(ctx, manager, e.key);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(samples::ExpectedJson(**found).dump(1), expected.dump(1));
  auto list = client->ExtensionList(ctx, manager);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(samples::ExpectedJson(list->front()).dump(1), expected.dump(1));

  nlohmann::json read;
  ASSERT_EQ(ReadBack(sim.Address(), e.key, read, dir), "");
  for (auto& [name, value] : expected.items()) EXPECT_EQ(read[name], value) << "property " << name;

  // A second registration under the key is vCenter's fault, with its text.
  auto again = client->RegisterExtension(ctx, manager, e);
  EXPECT_FALSE(again);
  auto unregistered = client->UnregisterExtension(ctx, manager, e.key);
  EXPECT_TRUE(unregistered) << unregistered.error().message;
  found = client->FindExtension(ctx, manager, e.key);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

}  // namespace
}  // namespace brivane
