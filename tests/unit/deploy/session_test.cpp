#include <gtest/gtest.h>

#include <cstdlib>

#include "deploy/deployer.h"
#include "recording_log.h"
#include "soap_test_server.h"
#include "vsphere/http_client.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;

TEST(SoapEndpointTest, DerivedFromTheAddress) {
  struct {
    std::string address, endpoint;
  } cases[] = {
      {"vc.example.com", "https://vc.example.com/sdk"},
      {"vc.example.com:8443", "https://vc.example.com:8443/sdk"},
      {"10.0.0.5", "https://10.0.0.5/sdk"},
      {"[fe80::1]:443", "https://[fe80::1]:443/sdk"},
      {"vc.example.com/custom/path", "https://vc.example.com/custom/path"},
      {"vc.example.com/", "https://vc.example.com/sdk"},
      {"vc.example.com/sdk/", "https://vc.example.com/sdk"},
      {"vc.example.com//", "https://vc.example.com/"},
      {"HTTPS://vc.example.com", "https://vc.example.com/sdk"},
      {"vc.example.com?x=1", "https://vc.example.com/sdk?x=1"},
  };
  for (const auto& c : cases) {
    auto url = SoapEndpoint(c.address);
    ASSERT_TRUE(url) << c.address << ": " << url.error().message;
    EXPECT_EQ(url->String(), c.endpoint) << c.address;
  }
  struct {
    std::string address, error;
  } failures[] = {
      {"", "the vCenter address is empty"},
      {"vc.example.com:abc", "parse \"https://vc.example.com:abc\": invalid port \":abc\" after host"},
      {"vc.exa mple.com", "parse \"https://vc.exa mple.com\": invalid character \" \" in host name"},
      // A scheme-like start ("\w+://") is left as it is, even when it cannot parse as a scheme.
      {"my_scheme://vc", "parse \"my_scheme://vc\": first path segment in URL cannot contain colon"},
      {"vc\tx", "parse \"https://vc\\tx\": net/url: invalid control character in URL"},
      {"http://vc.example.com", "vCenter is reached over https only, not http"},
      {"h2c2://vc", "vCenter is reached over https only, not h2c2"},
  };
  for (const auto& c : failures) {
    auto url = SoapEndpoint(c.address);
    ASSERT_FALSE(url) << c.address;
    EXPECT_EQ(url.error().message, c.error) << c.address;
  }
}

// SSL_CERT_FILE names the test CA for the scope, as an operator's environment would.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (previous_)
      ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> previous_;
};

class CreatePluginTest : public ::testing::Test {
 protected:
  std::unique_ptr<VCenterBrivanePlugin> Create(const std::string& uri, const std::string& password,
                                               std::chrono::milliseconds limit = 5000ms) {
    auto conf = std::make_shared<ConfFile>();
    conf->Username = vimtest::SoapTestServer::kUser;
    conf->Password = password;
    conf->Uri = uri;
    RunEnv env;
    env.timings.request_limit = limit;
    return CreatePlugin(ctx, conf, env);
  }
  const std::string& out() const { return recording.log.transcript; }

  ScopedCertFile cert_file{vimtest::Certs().ca.string()};
  vimtest::SoapTestServer server;
  fakes::ScopedRecordingLog recording;
  Context ctx;
};

TEST_F(CreatePluginTest, LogsInWithTheCleanedAddress) {
  std::string address = server.Address();
  // Line breaks anywhere in the address are dropped, and the cleaned text is kept.
  std::string dirty = "\r\n" + address.substr(0, 4) + "\r" + address.substr(4) + "\r\n";
  auto plugin = Create(dirty, vimtest::SoapTestServer::kPassword);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(plugin->Confs->Uri, address);
  ASSERT_TRUE(plugin->Client);
  EXPECT_TRUE(plugin->Manager);
  auto manager = plugin->ExtensionManager();
  ASSERT_TRUE(manager) << manager.error().message;
  EXPECT_EQ(manager->value, "ExtensionManager");
  EXPECT_EQ(server.Requests().at(0).path, "/sdk");
  // The session works: the next call carries it.
  EXPECT_TRUE(plugin->Client->FindExtension(ctx, *manager, PLUGIN_KEY));
}

TEST_F(CreatePluginTest, FailuresLeaveNoClientAndLogOneLine) {
  struct {
    std::string name, uri, password;
    std::chrono::milliseconds limit;
    int delay_ms;
    std::string line;
    bool manager;
  } cases[] = {
      {"wrong password", server.Address(), "p<&>", 5000ms, 0, "Failed to login", true},
      {"unreachable", "127.0.0.1:1", "pw", 5000ms, 0, "Failed to create vim client", false},
      {"slower than the limit", server.Address(), "pw", 300ms, 1000, "Failed to create vim client", false},
      {"empty", "\r\n", "pw", 5000ms, 0, "Failed to parse URL", false},
      {"bad port", "vc.example.com:abc", "pw", 5000ms, 0, "Failed to parse URL", false},
  };
  for (const auto& c : cases) {
    recording.log.transcript.clear();
    server.delay_ms = c.delay_ms;
    auto plugin = Create(c.uri, c.password, c.limit);
    EXPECT_FALSE(plugin->Client) << c.name;
    EXPECT_EQ(plugin->Manager, c.manager) << c.name;
    EXPECT_TRUE(out().starts_with("{Errorln: " + c.line + " [")) << c.name << ": " << out();
    EXPECT_EQ(std::count(out().begin(), out().end(), '\n'), 1) << c.name << ": " << out();
    EXPECT_EQ(out().find(c.password), std::string::npos) << c.name << ": " << out();
    EXPECT_EQ(out().find("administrator"), std::string::npos) << c.name << ": " << out();
    auto manager = plugin->ExtensionManager();
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error().message, "No client found");
  }
}

TEST_F(CreatePluginTest, NoExtensionManagerInTheServiceContent) {
  server.extension_manager = false;
  auto plugin = Create(server.Address(), vimtest::SoapTestServer::kPassword);
  ASSERT_TRUE(plugin->Client);
  EXPECT_EQ(out(), "");
  auto manager = plugin->ExtensionManager();
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().message, "product/version specific feature not supported by target");
}

}  // namespace
}  // namespace brivane
