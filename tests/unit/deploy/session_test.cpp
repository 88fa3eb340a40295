/*
 * Checks how a typed vCenter address becomes a SOAP endpoint URL, and how logging in there ends in
 * either a usable client or a null one with a single logged line. The address cases are plain
 * tables run through SoapEndpoint. The login cases share a fixture whose LogIn builds settings,
 * timings and a trust store, then calls LogInToVcenter against a local test server. Results are
 * read from the returned client, the server's recorded requests and the recorded log transcript.
 */
#include <gtest/gtest.h>


#include "app/vcenter_login.h"
#include "deploy/deployer.h"
#include "recording_log.h"
#include "scoped_variable.h"
#include "soap_test_server.h"
#include "vsphere/http_client.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;

// The path becomes /sdk only when nothing is left of it after one trailing slash is dropped. So
// "vc.example.com/" gains /sdk, while "vc.example.com//" still has "/" and keeps it. Port and
// query pass through unchanged.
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
    // A fatal check, because the next line dereferences the result. The first address that fails
    // to parse therefore ends the whole test.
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

// GoogleTest builds a new fixture for each test, so server settings and transcript don't leak
// between tests, but they do persist across several LogIn calls within one.
class LogInToVcenterTest : public ::testing::Test {
 protected:
  std::unique_ptr<VimClient> LogIn(const std::string& uri, const std::string& password,
                                   std::chrono::milliseconds limit = 5000ms) {
    Settings conf;
    conf.username = vimtest::SoapTestServer::kUser;
    conf.password = password;
    conf.vcenter_address = uri;
    Timings timings;
    timings.request_limit = limit;
    auto trust = TrustStore::Load();
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed load is recorded
    // here and the login still runs, with a null trust store.
    EXPECT_TRUE(trust) << trust.error().message;
    return LogInToVcenter(ctx, conf, timings, trust.value_or(nullptr));
  }
  const std::string& out() const { return recording.log.transcript; }

  // SSL_CERT_FILE names the test CA, as an operator's environment would.
  fakes::ScopedVariable cert_file{"SSL_CERT_FILE", vimtest::Certs().ca.string()};
  vimtest::SoapTestServer server;
  fakes::ScopedRecordingLog recording;
  Context ctx;
};

TEST_F(LogInToVcenterTest, LogsInAtTheSdkEndpoint) {
  auto client = LogIn(server.Address(), vimtest::SoapTestServer::kPassword);
  EXPECT_EQ(out(), "");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Content().extensionManager);
  EXPECT_EQ(client->Content().extensionManager->value, "ExtensionManager");
  EXPECT_EQ(server.Requests().at(0).path, "/sdk");
  // The session works: the next call carries it.
  EXPECT_TRUE(client->FindExtension(ctx, *client->Content().extensionManager, kPluginKey));
}

TEST_F(LogInToVcenterTest, FailuresLeaveNoClientAndLogOneLine) {
  struct {
    std::string name, uri, password;
    std::chrono::milliseconds limit;
    int delay_ms;
    std::string line;
  } cases[] = {
      {"wrong password", server.Address(), "p<&>", 5000ms, 0, "Failed to login"},
      {"unreachable", "127.0.0.1:1", "pw", 5000ms, 0, "Failed to create vim client"},
      {"slower than the limit", server.Address(), "pw", 300ms, 1000, "Failed to create vim client"},
      {"empty", "", "pw", 5000ms, 0, "Failed to parse URL"},
      {"bad port", "vc.example.com:abc", "pw", 5000ms, 0, "Failed to parse URL"},
  };
  for (const auto& c : cases) {
    // The cases share one transcript. Without clearing it, the second case would count two
    // newlines and match its prefix against the first case's line.
    recording.log.transcript.clear();
    // Set for every case, so the 1000 ms delay that outlasts the 300 ms limit doesn't carry over
    // to the next one.
    server.delay_ms = c.delay_ms;
    auto client = LogIn(c.uri, c.password, c.limit);
    EXPECT_FALSE(client) << c.name;
    EXPECT_TRUE(out().starts_with("{Error: " + c.line + " [")) << c.name << ": " << out();
    EXPECT_EQ(std::count(out().begin(), out().end(), '\n'), 1) << c.name << ": " << out();
    EXPECT_EQ(out().find(c.password), std::string::npos) << c.name << ": " << out();
    EXPECT_EQ(out().find("administrator"), std::string::npos) << c.name << ": " << out();
  }
}

// A missing extension manager doesn't fail the login or log anything. The field is just unset, so
// callers must test it before dereferencing.
TEST_F(LogInToVcenterTest, NoExtensionManagerInTheServiceContent) {
  server.extension_manager = false;
  auto client = LogIn(server.Address(), vimtest::SoapTestServer::kPassword);
  ASSERT_TRUE(client);
  EXPECT_EQ(out(), "");
  EXPECT_FALSE(client->Content().extensionManager);
}

}  // namespace
}  // namespace brivane
