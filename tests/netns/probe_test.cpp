// The certificate probe of the extension record against TLS servers on port 443 of loopback
// addresses (this binary runs in its own network namespace).
#include <gtest/gtest.h>

#include "../unit/plugin_fixture.h"
#include "extension.h"
#include "net_fixtures.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using fakes::PluginUnderTest;
using fakes::TlsServer;

std::string ProbedThumbprint(PluginUnderTest& t, const std::string& server) {
  t.conf().Server = server;
  Extension e = t.plugin.CreateExtension("https://packages.brivane.test/plugin_2.4.0.zip", "2.4.0");
  EXPECT_EQ(e.server.size(), 1u) << server;
  EXPECT_EQ(e.client.size(), 1u) << server;
  return e.server.empty() ? "<no entry>" : e.server[0].serverThumbprint;
}

TEST(CertificateProbe, ReadsTheThumbprintOfTheServerBehindTheBaseUrl) {
  TlsServer local("127.0.0.1", 443);
  TlsServer site("127.0.0.2", 443);  // downloads.brivane.example in this namespace
  ASSERT_NE(local.der(), site.der());
  struct Case {
    std::string server;
    const TlsServer& expected;
  } cases[] = {
      {"https://127.0.0.1", local},
      {"https://127.0.0.1/", local},
      {DEFAULT_SERVER, site},
      // No scheme: the host part is empty and the address ":443" is this machine.
      {"downloads.brivane.example/plugin/brn/", local},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    EXPECT_EQ(ProbedThumbprint(t, c.server), ThumbprintSHA1(c.expected.der())) << c.server;
    EXPECT_EQ(t.out(), "") << c.server;
  }
  EXPECT_EQ(site.server_names(), std::vector<std::string>{"downloads.brivane.example"})
      << "a host name is sent as the server name";
}

TEST(CertificateProbe, FailuresAreLoggedAndLeaveTheThumbprintEmpty) {
  TlsServer silent("127.0.0.3", 443, TlsServer::Mode::Silent);
  TlsServer closing("127.0.0.4", 443, TlsServer::Mode::CloseAtOnce);
  struct Case {
    std::string server;
    std::string error_part;
  } cases[] = {
      {"https://127.0.0.9", "dial tcp 127.0.0.9:443: connect: connection refused"},
      {"https://127.0.0.1:8443", "dial tcp: address 127.0.0.1:8443:443: too many colons in address"},
      {"https://127.0.0.3", "tls handshake with 127.0.0.3:443: i/o timeout"},
      {"https://127.0.0.4", "tls handshake with 127.0.0.4:443"},
      {"https://no-such-host.brivane.test", "dial tcp: lookup no-such-host.brivane.test"},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    t.plugin.Env.timings.probe_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ProbedThumbprint(t, c.server), "") << c.server;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.server;
    EXPECT_TRUE(t.out().starts_with("{Error: " + c.error_part)) << c.server << ": " << t.out();
    EXPECT_EQ(std::count(t.out().begin(), t.out().end(), '\n'), 1) << t.out();
  }
}

}  // namespace
}  // namespace brivane
