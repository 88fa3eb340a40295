// The 5-second limits of the uninstall's reachability test and of the certificate probe hold
// from the name lookup on: a name server that never answers must not stretch them. The lookups
// go to a silent name server on loopback (this binary runs in its own network and mount
// namespaces, so the resolver settings can be replaced for the test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <functional>

#include "net_fixtures.h"
#include "plugin_fixture.h"
#include "system/dial.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using fakes::PluginUnderTest;
using fakes::TcpListener;

// Names not in the hosts file are looked up at a name server that takes the questions and never
// answers; the resolver would wait 5 s for each.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &addr.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot bind 127.0.0.53:53";
    std::FILE* conf = std::fopen(path_.c_str(), "w");
    std::fputs("nameserver 127.0.0.53\noptions timeout:5 attempts:1\n", conf);
    std::fclose(conf);
    mounted_ = mount(path_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) ADD_FAILURE() << "cannot bind-mount /etc/resolv.conf";
  }
  ~SilentNameServer() {
    if (mounted_) umount2("/etc/resolv.conf", MNT_DETACH);
    std::remove(path_.c_str());
    close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

 private:
  int fd_ = -1;
  std::string path_ = "/tmp/brivane-silent-resolv-" + std::to_string(getpid());
  bool mounted_ = false;
};

const std::string kSlowName = "slow-dns.brivane.test";
const std::string kLookupTimeout = "dial tcp: lookup " + kSlowName + ": i/o timeout";

TEST(DialLimit, TheLimitCoversTheNameLookup) {
  SilentNameServer silent;
  struct Case {
    const char* name;
    std::function<std::string(PluginUnderTest&)> run;  // what the operator sees
    std::string printed;
  } cases[] = {
      {"dial", [](PluginUnderTest&) {
         auto conn = DialTcp(kSlowName + ":80", 300ms);
         return conn ? std::string("connected") : conn.error().message;
       },
       kLookupTimeout},
      {"uninstall's reachability test",
       [](PluginUnderTest& t) {
         t.conf().vcenter_address = kSlowName;
         t.timings.reachability_limit = 300ms;
         EXPECT_FALSE(t.plugin().Uninstall(t.ctx, false));
         return t.out();
       },
       "[Server] Trying to communicate with server " + kSlowName + "...{Error: " + kLookupTimeout +
           "}\nERROR\n[Abort] There is a problem while trying to communicate with vCenter\n"},
      {"certificate probe",
       [](PluginUnderTest& t) {
         t.package_trust.development_thumbprint.clear();
         t.timings.probe_limit = 300ms;
         auto thumbprint = t.plugin().PackageThumbprint("https://" + kSlowName + "/plugin_2.4.0.zip", false);
         return thumbprint ? *thumbprint : thumbprint.error().message;
       },
       "Cannot read the certificate of the package server " + kSlowName + ":443: " + kLookupTimeout +
           "; nothing was registered, as vCenter needs its thumbprint"},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    auto started = std::chrono::steady_clock::now();
    std::string printed = c.run(t);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 1500ms) << c.name;
  }
}

// Names come from the hosts file and ports are numbers: nothing goes through the C library's
// name services, which a static program could not load. The test host names of the namespace's
// hosts file (tests/netns_run.sh) stand for loopback addresses.
TEST(DialLookup, NamesFromTheHostsFileAndPortsInDigits) {
  TcpListener vcenter("127.0.0.1", 9443);
  struct Case {
    std::string address;
    std::string expected;  // "connected", or the error
  } cases[] = {
      {"vcenter.brivane.test:9443", "connected"},
      {"127.0.0.1:9443", "connected"},
      {":9443", "connected"},  // this machine
      {"vcenter.brivane.test:https", "dial tcp: lookup tcp/https: unknown port"},
      {"vcenter.brivane.test:65536", "dial tcp: lookup tcp/65536: unknown port"},
      {"127.0.0.1:9444", "dial tcp 127.0.0.1:9444: connect: connection refused"},
  };
  for (const auto& c : cases) {
    auto conn = DialTcp(c.address, 2s);
    EXPECT_EQ(conn ? std::string("connected") : conn.error().message, c.expected) << c.address;
  }
}

}  // namespace
}  // namespace brivane
