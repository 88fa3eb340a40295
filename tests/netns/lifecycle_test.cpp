// Install, uninstall and upgrade on the fake vCenter. They run in a private network namespace:
// the certificate probe reaches port 443 of the download site (127.0.0.2 here) and the
// uninstall's reachability test port 80 of vcenter.brivane.test (127.0.0.1 here).
#include <gtest/gtest.h>

#include <functional>

#include "download_site.h"
#include "net_fixtures.h"
#include "plugin_fixture.h"
#include "tls/certificate_probe.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::kIndex;
using fakes::kIndexUrl;
using fakes::kPackageUrl;
using fakes::PluginUnderTest;
using fakes::Script;
using fakes::TcpListener;
using fakes::TlsServer;

// Ends in "..." with no line break, because the tool prints the outcome on the same line: a test
// appends "OK\n" or an "{Error: ...}" text directly after it.
const std::string kTrying = "[Server] Trying to communicate with server vcenter.brivane.test...";
// The connectivity check of the default download site. A good install shows it twice, once before
// anything is registered and once after the restart, so it is kept apart from kReached, which
// holds the first showing.
const std::string kCheckOk = "Loading plugin index...OK\n[Server] " + fakes::kDownloadDomain + " - check connectivity " +
                             kDownloadSiteUrl + " ...OK\n";
// Everything an install prints before it looks for an already registered plug-in. The rows with a
// duplicate key stop exactly here, which pins the order: the session first, then the package
// source, then the existing registrations.
const std::string kReached = kTrying + "OK\n" + kCheckOk + "[Server] Communication with vCenter...OK\n";
const std::string kRegistered = "Loading plugin index...OK\nDownloading for URL... " + kPackageUrl + "\n" +
                                "Created extension\nRegistered extension\n";
// Besides being expected output, this text is a marker: the row tests search a row's expected
// console for it to decide whether a REST client should have been created. Rows that get as far as
// the restart must therefore be written with this constant.
const std::string kRestartLines =
    "[Server] IMPORTANT: you should be sure that the vCenter server has an Internet connection to the following "
    "address: https://" BRIVANE_DOWNLOAD_HOST "\n"
    "[Server] Restarting the vCenter UI service (vsphere-ui)\n";
const std::string kRestartOk = kRestartLines +
                               "[Server] Wait for installation vCenter Brivane Plugin...OK\n"
                               "Sending config to Brivane vCenter plugin...OK\n";
// Starts with "ERROR" and no line break before it, so it can either finish a line that ends in
// "..." or stand on a line of its own after an "{Error: ...}" line.
const std::string kAbort = "ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n";
// The whole console of a good install from the default site. The index line occurs three times in
// it, in kReached, in kRegistered and in the closing kCheckOk, although the index is fetched once.
// The strings it joins must be defined above it, since those in one file are initialised in order
// of definition.
const std::string kInstalled = kReached + kRegistered + kRestartOk + kCheckOk;

// The package server's thumbprint is probed; nothing listens at the download site here.
void ProbeTheDownloadSite(PluginUnderTest& t) {
  t.package_trust.development_thumbprint.clear();
  t.timings.probe_limit = 500ms;
}
// Serves in two places: it is the message of the returned error, and an install also prints it
// inside its "A problem occurred" line. The address in it shows that the host name was resolved
// before the connection was refused.
const std::string kNoThumbprint =
    "Cannot read the certificate of the package server " + fakes::kDownloadHost + ":443: dial tcp 127.0.0.2:443: "
    "connect: connection refused; nothing was registered, as vCenter needs its thumbprint";

// Starts with a download site that answers the index request well; a row that needs another answer
// replaces the script in its arrange step. There is no listener on port 80 here, as an install
// does not make the uninstall's reachability test.
struct InstallTest : PluginUnderTest {
  InstallTest() { vc->http = Script{Answer(200, kIndex)}; }
};

// The one install that runs against a real TLS server for the probe. The index still comes from
// the scripted answers of the fake vCenter, so the site has to supply nothing but its certificate,
// issued by the test CA for the download host's name.
TEST(Install, RegistersRestartsHandsOverAndChecksAgain) {
  fakes::TestCa ca;
  TlsServer site("127.0.0.2", 443, ca, "DNS:" + fakes::kDownloadHost);
  InstallTest t;
  t.package_trust.development_thumbprint.clear();  // probed, and verified by the test CA
  t.package_trust.trust_store = ca.trust;
  auto installed = t.plugin().Install(t.ctx);
  ASSERT_TRUE(installed) << installed.error().message;

  EXPECT_EQ(t.out(), kReached + "Loading plugin index...OK\nDownloading for URL... " + kPackageUrl +
                         "\nCreated extension\nRegistered extension\n" + kRestartOk + kCheckOk);
  // The exact sequence matters, not just the set of calls. The lookup proves the session before
  // the download site is asked, the list is read before the new record is registered, and the
  // settings are uploaded after the service's state has been read. Logout comes last. A new call
  // in the install has to be added here at its place.
  EXPECT_EQ(t.vc->calls,
            (std::vector<std::string>{"FindExtension com.brivane.brn", "Do GET " + kIndexUrl, "ExtensionList",
                                      "RegisterExtension com.brivane.brn", "NewRestClient",
                                      "REST Login administrator@vsphere.local",
                                      "REST POST https://vcenter.brivane.test/rest/vcenter/services/vsphere-ui/restart",
                                      "REST GET https://vcenter.brivane.test/rest/vcenter/services/vsphere-ui",
                                      "REST PUT https://vcenter.brivane.test/ui/brn/rest/services/upload_config",
                                      "REST Logout"}));
  // The version comes from the index and the thumbprint from the probe, so these checks show that
  // both results reach the registered record. The ASSERT lines guard the pointer and the element
  // read after them.
  const Extension* e = t.vc->Find("com.brivane.brn");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->version, "2.5.1");
  ASSERT_EQ(e->server.size(), 1u);
  EXPECT_EQ(e->server[0].url, kPackageUrl);
  EXPECT_EQ(e->server[0].serverThumbprint, ThumbprintSHA1(site.der()));
}

// The index is read once: every later step shows its line and uses what the first read found,
// even when the download site would answer otherwise by then.
TEST(Install, ReadsTheIndexOnce) {
  InstallTest t;
  // The second answer is a trap: a repeated request would get the 404 and turn one of the later
  // "Loading plugin index...OK" lines into an error.
  t.vc->http = Script{Answer(200, kIndex), Answer(404)};
  auto installed = t.plugin().Install(t.ctx);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(t.out(), kInstalled);
  EXPECT_EQ(t.vc->Count("Do GET"), 1u);
  EXPECT_EQ(t.vc->Find("com.brivane.brn")->version, "2.5.1");
}

// With a custom package server the index plays no part: no download request is made, no index line
// is printed, and the version is 2.4.0 rather than the 2.5.1 of the index. The package URL is the
// setting, a slash and the file name, so ".../brn" gives ".../brn/plugin_2.4.0.zip".
TEST(Install, CustomServerRegistersThePackageByTheFileNameRule) {
  InstallTest t;
  t.conf().package_server = "https://packages.brivane.test/brn";
  ASSERT_TRUE(t.plugin().Install(t.ctx));
  const std::string check =
      "[Server] " + fakes::kDownloadDomain + " - check connectivity https://packages.brivane.test/brn ...OK\n";
  EXPECT_EQ(t.out(), kTrying + "OK\n" + check + "[Server] Communication with vCenter...OK\n" +
                         "Downloading for URL... https://packages.brivane.test/brn/plugin_2.4.0.zip\n" +
                         "Created extension\nRegistered extension\n" + kRestartOk + check);
  EXPECT_EQ(t.vc->Count("Do "), 0u);
  const Extension* e = t.vc->Find("com.brivane.brn");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->version, "2.4.0");
  EXPECT_EQ(e->client.at(0).url, "https://packages.brivane.test/brn/plugin_2.4.0.zip");
}

// The rows follow the course of an install, from a missing session to a failing restart, so each
// expected console is the good one cut off at the step that fails, plus the error lines.
TEST(Install, FailureRows) {
  const std::string no_manager = "product/version specific feature not supported by target";
  const std::string download_404 = "download(" + kIndexUrl + "): 404 Not Found";
  const std::string index_404 = "Loading plugin index...{Error: " + download_404 + " [" + kIndexUrl + "]}\n";
  auto no_connectivity = [](const std::string& why) {
    return "{Error: [Server failure]: there is no connectivity with [" + why + "]}\n";
  };
  auto occurred = [](const std::string& why) {
    return "{Error: A problem occurred while trying to communicate with vCenter. [" + why + "]}\n";
  };
  struct Case {
    const char* name;
    std::function<void(InstallTest&)> arrange;
    std::string error;
    std::string printed;
    // Looks at com.brivane.brn alone. That is why the rows with a legacy or another vendor's key
    // say false although a record exists, while the row with the current key says true because its
    // arrange step put it there.
    bool registered;     // the extension is registered afterwards
    // Left empty, it accepts whatever reason there is, since an empty string is found at position
    // 0 of every string.
    std::string reason = "";  // a part of the error's reason
  } cases[] = {
      {"no session", [](InstallTest& t) { t.logged_in = false; }, "No client found",
       kTrying + "{Error: There is a problem while trying to communicate with vCenter [No client found]}\n" + kAbort,
       false},
      {"no extension manager", [](InstallTest& t) { t.vc->content.extensionManager.reset(); }, no_manager,
       kTrying + "{Error: Failed to get extension manager [" + no_manager + "]}\n" +
           "{Error: There is a problem while trying to communicate with vCenter [" + no_manager + "]}\n" + kAbort,
       false},
      {"FindExtension fails",
       [](InstallTest& t) { t.vc->find_faults["com.brivane.brn"] = Error{"Post \"https://vc/sdk\": timeout"}; },
       "Post \"https://vc/sdk\": timeout",
       kTrying + "{Error: There is a problem while trying to communicate with vCenter [Post \"https://vc/sdk\": "
                 "timeout]}\n" +
           kAbort,
       false},
      {"package source unreachable first", [](InstallTest& t) { t.vc->http = Script{Answer(404)}; }, download_404,
       kTrying + "OK\n" + index_404 + no_connectivity(download_404), false},
      {"current key registered", [](InstallTest& t) { t.vc->Register("com.brivane.brn", "2.4.0"); },
       "MultipleVCenterBrivanePluginFoundException", kReached, true,
       "vCenter Brivane Plugin version 2.4.0 is already registered as com.brivane.brn: vcenter-brivane -upgrade "
       "reinstalls it and vcenter-brivane -uninstall removes it"},
      {"legacy key registered", [](InstallTest& t) { t.vc->Register("com.marlowick.brivane", "1.0.3"); },
       "MultipleVCenterBrivanePluginFoundException", kReached, false,
       "version 1.0.3 is already registered as com.marlowick.brivane: vcenter-brivane -upgrade reinstalls it"},
      {"other vendor's key holding the word", [](InstallTest& t) { t.vc->Register("com.acme.BriVane-tools", "1"); },
       "MultipleVCenterBrivanePluginFoundException", kReached, false,
       "version 1 is already registered as com.acme.BriVane-tools, a key this tool does not remove"},
      {"list unreadable, registration refused",
       [](InstallTest& t) {
         // Two faults in one row show that an unreadable list does not stop the install: the
         // console goes on past the check for duplicates to the registration, and it is the
         // refused registration that ends it. vCenter's own text is then in the reason, while the
         // message stays general.
         t.vc->list_fault = Error{"list fault"};
         t.vc->register_fault = Error{"ServerFaultCode: InvalidArgument"};
       },
       "Failed to communicate with vCenter",
       kReached + "Loading plugin index...OK\nDownloading for URL... " + kPackageUrl + "\n" +
           "Created extension\n{Error: Failed to register extension: [ServerFaultCode: InvalidArgument]}\n" +
           occurred("Failed to communicate with vCenter"),
       false, "ServerFaultCode: InvalidArgument"},
      {"no thumbprint can be read: nothing is registered",
       [](InstallTest& t) { ProbeTheDownloadSite(t); }, kNoThumbprint,
       kReached + "Loading plugin index...OK\nDownloading for URL... " + kPackageUrl + "\n" + occurred(kNoThumbprint),
       false},
      {"restart fails", [](InstallTest& t) { t.vc->rest_login_fault = Error{"401 Unauthorized"}; },
       "401 Unauthorized",
       kReached + kRegistered + kRestartLines + "{Error: Failed to get vmware session [401 Unauthorized]}\n", true,
       "the extension com.brivane.brn is registered, but vsphere-ui was not restarted and the plug-in did not "
       "receive its settings: run vcenter-brivane -upgrade to finish"},
  };
  for (const auto& c : cases) {
    InstallTest t;
    // Runs after the constructor has scripted the good index, so a row can override it. The
    // fixture is new for each row, which keeps faults and registrations from leaking into the next
    // one.
    c.arrange(t);
    auto installed = t.plugin().Install(t.ctx);
    // Leaves the whole test, not just this row, when an install succeeds by mistake; the error
    // read below exists only after a failure.
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().message, c.error) << c.name;
    EXPECT_NE(installed.error().reason.find(c.reason), std::string::npos) << c.name << ": " << installed.error().reason;
    EXPECT_EQ(t.out(), c.printed) << c.name;
    EXPECT_EQ(t.vc->Find("com.brivane.brn") != nullptr, c.registered) << c.name;
    // Of these rows, "restart fails" is the only one with the restart lines. Its client is created
    // before the login is refused, so one client is expected there; for the other rows a single
    // client would be a failure.
    const bool restarted = c.printed.find(kRestartLines) != std::string::npos;
    EXPECT_EQ(t.vc->Count("NewRestClient") == 1, restarted) << c.name;
  }
}

// A clock that runs a check whenever the code under test sleeps.
class WatchingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return inner.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() override { return inner.SteadyNow(); }
  // The check runs before the inner clock is told to sleep, so it sees the connections as they are
  // when the wait begins. An empty on_sleep is skipped, as calling an empty std::function would
  // throw.
  void SleepFor(std::chrono::milliseconds d) override {
    if (on_sleep) on_sleep();
    inner.SleepFor(d);
  }
  fakes::FakeClock inner;
  std::function<void()> on_sleep;
};

// Adds the listener that the reachability test connects to. The row loops declare the fixture
// inside the loop body, so one row's listener is destroyed before the next row asks for the same
// address and port.
struct UninstallTest : PluginUnderTest {
  TcpListener vcenter_http{"127.0.0.1", 80};
};

TEST(Uninstall, RemovesBothKeysThenRestartsOnce) {
  UninstallTest t;
  WatchingClock clock;
  t.deployer_clock = &clock;
  bool open_while_waiting = false;
  int held = -1;
  // The first sleep accepts the waiting connection and later ones look at that same descriptor
  // again. The flag keeps the result of the last sleep. If the code never slept, held would stay
  // negative and the flag false, so the test could not pass by accident.
  clock.on_sleep = [&] {
    if (held < 0) held = t.vcenter_http.Accept();
    open_while_waiting = held >= 0 && !TcpListener::PeerClosed(held);
  };
  t.vc->Register("com.brivane.brn", "2.4.0");
  t.vc->Register("com.marlowick.brivane", "1.0.3");

  auto removed = t.plugin().Uninstall(t.ctx, false);
  ASSERT_TRUE(removed) << removed.error().message;
  // Two removals are followed by a single set of restart lines: the service is restarted after the
  // last key is gone, not once per key. The call counts below confirm it with one POST and one
  // PUT.
  EXPECT_EQ(t.out(), kTrying + "OK\n" +
                         "[Server] vCenter: uninstalling vCenter Brivane Plugin version 2.4.0 registered as "
                         "com.brivane.brn...OK\n"
                         "[Server] vCenter: uninstalling vCenter Brivane Plugin version 1.0.3 registered as "
                         "com.marlowick.brivane...OK\n" +
                         kRestartOk);
  EXPECT_TRUE(t.vc->registered.empty());
  EXPECT_EQ(t.vc->Count("REST POST"), 1u);
  EXPECT_EQ(t.vc->Count("REST PUT"), 1u);
  EXPECT_TRUE(open_while_waiting) << "the port 80 connection stays open through the restart";
  EXPECT_TRUE(TcpListener::PeerClosed(held)) << "and is closed when the uninstall returns";
}

TEST(Uninstall, Rows) {
  const std::string no_manager = "product/version specific feature not supported by target";
  // Both removal lines stop at "..." so that a row can add "OK\n" for a removal that worked or
  // kAbort for one that was refused.
  const std::string removing_current =
      "[Server] vCenter: uninstalling vCenter Brivane Plugin version 2.4.0 registered as com.brivane.brn...";
  const std::string removing_legacy =
      "[Server] vCenter: uninstalling vCenter Brivane Plugin version 1.0.3 registered as com.marlowick.brivane...";
  const std::string nothing = "[Server] vCenter: no plugins available to uninstall.\n";
  const std::string upload_500 =
      "PUT https://vcenter.brivane.test/ui/brn/rest/services/upload_config: 500 Internal Server Error";
  struct Case {
    const char* name;
    // Passed on as the second argument of Uninstall. When true, the keys are removed but the
    // restart and the hand-off of settings are left out, because an install is to follow.
    bool upgrade;
    std::function<void(UninstallTest&)> arrange;
    std::string error;  // empty: success
    std::string printed;
    std::vector<std::string> left;  // keys still registered
    // Shows how far the uninstall came: 0 when it ends before any lookup, 1 when removing the
    // first key fails, 2 otherwise. A first lookup that finds nothing still counts as good, so an
    // empty vCenter gives 2.
    size_t lookups;                 // FindExtension calls: the legacy key is tried after a good first one
  } cases[] = {
      {"nothing registered", false, [](UninstallTest&) {}, "", kTrying + "OK\n" + nothing, {}, 2},
      {"nothing registered, upgrade", true, [](UninstallTest&) {}, "", kTrying + "OK\n" + nothing, {}, 2},
      {"legacy key only", false, [](UninstallTest& t) { t.vc->Register("com.marlowick.brivane", "1.0.3"); }, "",
       kTrying + "OK\n" + removing_legacy + "OK\n" + kRestartOk, {}, 2},
      {"both keys, upgrade: no restart", true,
       [](UninstallTest& t) {
         t.vc->Register("com.brivane.brn", "2.4.0");
         t.vc->Register("com.marlowick.brivane", "1.0.3");
       },
       "", kTrying + "OK\n" + removing_current + "OK\n" + removing_legacy + "OK\n", {}, 2},
      {"other keys are not touched", false, [](UninstallTest& t) { t.vc->Register("com.acme.brivane", "1"); }, "",
       kTrying + "OK\n" + nothing, {"com.acme.brivane"}, 2},
      {"no session", false, [](UninstallTest& t) { t.logged_in = false; }, "No client found", kTrying + "OK\n",
       {}, 0},
      {"no extension manager", false, [](UninstallTest& t) { t.vc->content.extensionManager.reset(); }, no_manager,
       kTrying + "OK\n{Error: " + no_manager + "}\n", {}, 0},
      {"second lookup fails after the first removal", false,
       [](UninstallTest& t) {
         t.vc->Register("com.brivane.brn", "2.4.0");
         // The fault is tied to the legacy key, so the first key is already gone when it strikes.
         // A plain uninstall does not put it back: the row expects no keys left and no restart.
         t.vc->find_faults["com.marlowick.brivane"] = Error{"ServerFaultCode: NotAuthenticated"};
       },
       "ServerFaultCode: NotAuthenticated",
       kTrying + "OK\n" + removing_current + "OK\n{Error: ServerFaultCode: NotAuthenticated}\n", {}, 2},
      {"unregistration refused", false,
       [](UninstallTest& t) {
         t.vc->Register("com.brivane.brn", "2.4.0");
         t.vc->Register("com.marlowick.brivane", "1.0.3");
         // The current key is tried first, so its refusal ends the run before the legacy key is
         // looked up: one lookup, and both keys still registered.
         t.vc->unregister_faults["com.brivane.brn"] = Error{"ServerFaultCode: NoPermission"};
       },
       "ServerFaultCode: NoPermission",
       kTrying + "OK\n" + removing_current + kAbort +
           "{Error: There is a problem communicating with vCenter, please check if the services are alive. "
           "[ServerFaultCode: NoPermission]}\n",
       {"com.brivane.brn", "com.marlowick.brivane"}, 1},
      {"hand-off refused", false,
       [&](UninstallTest& t) {
         t.vc->Register("com.marlowick.brivane", "1.0.3");
         // Scripted answers for REST calls are kept under the method, a space and the full URL.
         // The upload comes after the removal and the restart, so the row fails with the key
         // already removed.
         t.vc->rest["PUT https://vcenter.brivane.test/ui/brn/rest/services/upload_config"] = Script{Answer(500)};
       },
       upload_500,
       kTrying + "OK\n" + removing_legacy + "OK\n" + kRestartLines +
           "[Server] Wait for installation vCenter Brivane Plugin...OK\nSending config to Brivane vCenter plugin..."
           "{Error: Failed to send config to plugin [" + upload_500 + "]}\n",
       {}, 2},
  };
  for (const auto& c : cases) {
    UninstallTest t;
    c.arrange(t);
    auto removed = t.plugin().Uninstall(t.ctx, c.upgrade);
    if (c.error.empty()) {
      EXPECT_TRUE(removed) << c.name << ": " << removed.error().message;
    } else {
      ASSERT_FALSE(removed) << c.name;
      EXPECT_EQ(removed.error().message, c.error) << c.name;
    }
    EXPECT_EQ(t.out(), c.printed) << c.name;
    std::vector<std::string> left;
    for (const auto& e : t.vc->registered) left.push_back(e.key);
    // Compares the keys in the order in which the fake holds them, so a row that leaves more than
    // one key must list them in that order.
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(t.vc->Count("NewRestClient") == 1, c.printed.find(kRestartLines) != std::string::npos) << c.name;
    EXPECT_EQ(t.vc->Count("FindExtension"), c.lookups) << c.name;
  }
}

TEST(Uninstall, ReachabilityOfTheAddressOnPort80) {
  const std::string wrong_url = "ERROR\n[Abort] There is a problem while trying to communicate with vCenter - wrong URL\n";
  struct Case {
    std::string uri;
    std::string after_trying;  // the console after the first line's "..."
  } cases[] = {
      {"vcenter.brivane.test", "OK\n"},
      {"127.0.0.1", "OK\n"},
      {"vcenter.brivane.test:443", "{Error: dial tcp: address vcenter.brivane.test:443:80: too many colons in address}\n" + kAbort},
      {"127.0.0.1:443",
       "{Error: parse \"127.0.0.1:443\": first path segment in URL cannot contain colon}\n" + wrong_url},
      {"[::1]:443", "{Error: parse \"[::1]:443\": first path segment in URL cannot contain colon}\n" + wrong_url},
      {"127.0.0.9", "{Error: dial tcp 127.0.0.9:80: connect: connection refused}\n" + kAbort},
  };
  for (const auto& c : cases) {
    UninstallTest t;
    t.conf().vcenter_address = c.uri;
    auto removed = t.plugin().Uninstall(t.ctx, false);
    // Taken from the expected text, so a row states its outcome once. A row that reaches the
    // server goes on to two lookups and the line about nothing to uninstall; the others must stop
    // without a lookup.
    const bool reached = c.after_trying == "OK\n";
    EXPECT_EQ(bool(removed), reached) << c.uri;
    std::string tail = reached ? "[Server] vCenter: no plugins available to uninstall.\n" : "";
    EXPECT_EQ(t.out(), "[Server] Trying to communicate with server " + c.uri + "..." + c.after_trying + tail)
        << c.uri;
    EXPECT_EQ(t.vc->Count("FindExtension"), reached ? 2u : 0u) << c.uri;
    if (reached) {
      int fd = t.vcenter_http.Accept();
      EXPECT_GE(fd, 0) << c.uri << ": the test connected to port 80";
      EXPECT_TRUE(TcpListener::PeerClosed(fd)) << c.uri;
    }
  }
}

// Comes after the reachability line and before the first removal line. Its place in the expected
// console is what shows that the new version is checked while the old registration still exists.
const std::string kUpgradeChecked = "[Server] Checking the new version before the registered one is removed\n"
                                    "Loading plugin index...OK\n"
                                    "[Server] The new version 2.5.1 can be registered from " +
                                    kPackageUrl + "\n";

// An upgrade prints the reachability line twice, once for its uninstall half and once at the start
// of kInstalled. With nothing registered it still goes on to install. The single POST shows that
// the uninstall half leaves the restart to the install.
TEST(Upgrade, ChecksFirstRemovesWithoutRestartThenInstallsOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;
    std::string removal;
  } cases[] = {
      {"installed",
       {"com.brivane.brn"},
       "[Server] vCenter: uninstalling vCenter Brivane Plugin version 2.4.0 registered as com.brivane.brn...OK\n"},
      {"nothing installed", {}, "[Server] vCenter: no plugins available to uninstall.\n"},
  };
  for (const auto& c : cases) {
    UninstallTest t;
    t.vc->http = Script{Answer(200, kIndex)};
    for (const auto& key : c.registered) t.vc->Register(key, "2.4.0");
    auto upgraded = t.plugin().Upgrade(t.ctx);
    ASSERT_TRUE(upgraded) << c.name << ": " << upgraded.error().message;
    EXPECT_EQ(t.out(), kTrying + "OK\n" + kUpgradeChecked + c.removal + kInstalled) << c.name;
    EXPECT_EQ(t.vc->Count("REST POST"), 1u) << c.name;
    ASSERT_EQ(t.vc->registered.size(), 1u) << c.name;
    EXPECT_EQ(t.vc->registered[0].version, "2.5.1") << c.name;
  }
}

// The expected consoles end inside the check, with no removal line. A missing thumbprint prints
// nothing beyond the good index line here, unlike in a plain install, and the caller learns of it
// through the returned error.
TEST(Upgrade, WhatWouldStopTheInstallStopsItBeforeAnythingIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(UninstallTest&)> arrange;
    std::string error;
    std::string printed_after_check_line;
  } cases[] = {
      {"third product extension",
       [](UninstallTest& t) { t.vc->Register("com.acme.brivane-tools", "7"); },
       "MultipleVCenterBrivanePluginFoundException",
       "{Error: Another extension of the product is registered, as com.acme.brivane-tools; the upgrade would not "
       "remove it and could not install: nothing was removed}\n"},
      {"package source unreachable", [](UninstallTest& t) { t.vc->http = Script{Answer(404)}; },
       "download(" + kIndexUrl + "): 404 Not Found",
       "Loading plugin index...{Error: download(" + kIndexUrl + "): 404 Not Found [" + kIndexUrl + "]}\n"},
      {"no thumbprint can be read",
       [](UninstallTest& t) { ProbeTheDownloadSite(t); }, kNoThumbprint,
       "Loading plugin index...OK\n"},
  };
  for (const auto& c : cases) {
    UninstallTest t;
    t.vc->http = Script{Answer(200, kIndex)};
    t.vc->Register("com.brivane.brn", "2.4.0");
    c.arrange(t);
    // Taken after the arrange step, because a row may register a key of its own: 2 for the row
    // with the third extension, 1 for the others.
    const auto before = t.vc->registered.size();
    auto upgraded = t.plugin().Upgrade(t.ctx);
    ASSERT_FALSE(upgraded) << c.name;
    EXPECT_EQ(upgraded.error().message, c.error) << c.name;
    EXPECT_EQ(t.out(), kTrying + "OK\n[Server] Checking the new version before the registered one is removed\n" +
                           c.printed_after_check_line)
        << c.name;
    EXPECT_EQ(t.vc->Count("UnregisterExtension"), 0u) << c.name;
    EXPECT_EQ(t.vc->registered.size(), before) << c.name;
    EXPECT_EQ(t.vc->Count("NewRestClient"), 0u) << c.name;
  }
}

TEST(Upgrade, NewRecordRefusedRegistersTheRemovedOnesAgainAsTheyWere) {
  UninstallTest t;
  t.vc->http = Script{Answer(200, kIndex)};
  t.vc->Register("com.brivane.brn", "2.4.0");
  t.vc->Register("com.marlowick.brivane", "1.0.3");
  // These texts are compared character by character below. The healthInfo element makes the point:
  // a record rebuilt from its key and version would lose it, so the restore has to send back what
  // was read.
  t.vc->registered[0].raw_xml = "<key>com.brivane.brn</key><version>2.4.0</version><healthInfo/>";
  t.vc->registered[1].raw_xml = "<key>com.marlowick.brivane</key><version>1.0.3</version>";
  const std::vector<Extension> before = t.vc->registered;
  // One failure is used up by the new version's record, so the registrations that restore the old
  // ones succeed. A larger number would make the restore fail as well.
  t.vc->register_failures = 1;  // the new record only

  auto upgraded = t.plugin().Upgrade(t.ctx);
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().message, "Failed to communicate with vCenter");
  EXPECT_NE(t.out().find("Created extension\n{Error: Failed to register extension:"), std::string::npos) << t.out();
  EXPECT_TRUE(t.out().ends_with(
      "[Server] vCenter: registering vCenter Brivane Plugin version 2.4.0 again as com.brivane.brn...OK\n"
      "[Server] vCenter: registering vCenter Brivane Plugin version 1.0.3 again as com.marlowick.brivane...OK\n"
      "{Error: The upgrade failed; the previous registration was restored as vCenter held it}\n"))
      << t.out();
  ASSERT_EQ(t.vc->registered.size(), 2u);
  // Comparing by position also fixes the order of the restore: the current key first, then the
  // legacy one, as they were removed. The size check above keeps the indexing within range.
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(t.vc->registered[i].key, before[i].key);
    EXPECT_EQ(t.vc->registered[i].raw_xml, before[i].raw_xml) << "registered again exactly as read";
  }
  EXPECT_EQ(t.vc->Count("NewRestClient"), 0u);
}

// Once the new record is accepted, there is no way back: a later failure, here the REST login,
// leaves version 2.5.1 registered. The text "again as" is found in the restore's own lines, so its
// absence shows that no restore was tried.
TEST(Upgrade, FailuresAfterTheNewRecordIsRegisteredRestoreNothing) {
  UninstallTest t;
  t.vc->http = Script{Answer(200, kIndex)};
  t.vc->Register("com.brivane.brn", "2.4.0");
  t.vc->rest_login_fault = Error{"401 Unauthorized"};
  auto upgraded = t.plugin().Upgrade(t.ctx);
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().message, "401 Unauthorized");
  ASSERT_EQ(t.vc->registered.size(), 1u);
  EXPECT_EQ(t.vc->registered[0].version, "2.5.1");
  EXPECT_EQ(t.out().find("again as"), std::string::npos) << t.out();
}

TEST(Upgrade, SecondKeyFailingRestoresTheFirst) {
  UninstallTest t;
  t.vc->http = Script{Answer(200, kIndex)};
  t.vc->Register("com.brivane.brn", "2.4.0");
  t.vc->Register("com.marlowick.brivane", "1.0.3");
  // The fault hits the second removal, when com.brivane.brn is already gone. The upgrade has to
  // register that one again, while the legacy key never left.
  t.vc->unregister_faults["com.marlowick.brivane"] = Error{"ServerFaultCode: SystemError"};
  auto upgraded = t.plugin().Upgrade(t.ctx);
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().message, "ServerFaultCode: SystemError");
  EXPECT_NE(t.vc->Find("com.brivane.brn"), nullptr) << "registered again";
  EXPECT_NE(t.vc->Find("com.marlowick.brivane"), nullptr);
  EXPECT_EQ(t.vc->Count("Do "), 1u) << "the install did not run";
}

TEST(Upgrade, ThePackageServerIsReadOnceAndWarnedAboutOnce) {
  // A certificate that no CA vouches for does not stop the upgrade: it brings one warning, and its
  // thumbprint goes into the record, as the last check shows.
  TlsServer self_signed("127.0.0.3", 443);
  UninstallTest t;
  t.conf().package_server = "https://packages.brivane.test/brn/";
  t.vc->Register("com.brivane.brn", "2.4.0");
  t.package_trust.development_thumbprint.clear();
  auto upgraded = t.plugin().Upgrade(t.ctx);
  ASSERT_TRUE(upgraded) << upgraded.error().message;
  // The server thread notes a handshake a moment after the client has finished it.
  for (int i = 0; i < 100 && self_signed.server_names().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above ends at the first handshake noted, after about a second at the latest. This
  // further pause gives a second, unwanted probe time to be noted too; without it the count of 1
  // could hold too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(self_signed.server_names().size(), 1u) << "one probe, before anything was removed";
  std::size_t warnings = 0;
  for (std::size_t at = t.out().find("{Warn: "); at != std::string::npos; at = t.out().find("{Warn: ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << t.out();
  EXPECT_EQ(t.vc->Find("com.brivane.brn")->server.at(0).serverThumbprint, ThumbprintSHA1(self_signed.der()));
}

// The reachability test needs no session, so its line still says OK. The missing session then ends
// the upgrade before the line about checking the new version is printed.
TEST(Upgrade, FailedUninstallStopsBeforeTheInstall) {
  UninstallTest t;
  t.logged_in = false;
  auto upgraded = t.plugin().Upgrade(t.ctx);
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().message, "No client found");
  EXPECT_EQ(t.out(), kTrying + "OK\n");
}

// vCenter's texts reach the lines of an upgrade escaped: a version or a key with a line break can
// neither forge a line of the tool's own nor act on the terminal.
TEST(Upgrade, TextFromVcenterIsEscapedInItsLines) {
  // Holds a line break followed by text like the tool's own, and then a terminal control sequence
  // between an escape and a bell character. In the expected form below, the control characters
  // become visible backslash escapes and the printable text stays as it is.
  const std::string forged = "\r\n[Server] forged\x1b]0;owned\x07";
  const std::string shown = "\\r\\n[Server] forged\\x1b]0;owned\\a";
  {
    // The refused registration is needed to bring out the restore line, so that this block covers
    // both lines that show a version read from vCenter. Each block has its own fixture, and the
    // first is gone before the second is built.
    UninstallTest t;
    t.vc->http = Script{Answer(200, kIndex)};
    t.vc->Register("com.brivane.brn", "2.4.0" + forged);
    t.vc->register_failures = 1;  // the new record only: the removed one is registered again
    ASSERT_FALSE(t.plugin().Upgrade(t.ctx));
    EXPECT_NE(t.out().find("[Server] vCenter: uninstalling vCenter Brivane Plugin version 2.4.0" + shown +
                           " registered as com.brivane.brn...OK\n"),
              std::string::npos)
        << t.out();
    EXPECT_NE(t.out().find("[Server] vCenter: registering vCenter Brivane Plugin version 2.4.0" + shown +
                           " again as com.brivane.brn...OK\n"),
              std::string::npos)
        << t.out();
    EXPECT_EQ(t.out().find("\x1b"), std::string::npos) << t.out();
  }
  {
    UninstallTest t;
    t.vc->http = Script{Answer(200, kIndex)};
    // The key contains the product's word but is not one that the tool removes, so the upgrade
    // stops at its check and names the key. The escaping has to hold both in the returned reason
    // and in the printed line, which are worded separately.
    t.vc->Register("com.acme.brivane" + forged, "7");
    auto upgraded = t.plugin().Upgrade(t.ctx);
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().reason,
              "another extension of the product is registered, as com.acme.brivane" + shown);
    EXPECT_NE(t.out().find("{Error: Another extension of the product is registered, as com.acme.brivane" +
                           shown + "; the upgrade would not remove it"),
              std::string::npos)
        << t.out();
    EXPECT_EQ(t.out().find("\x1b"), std::string::npos) << t.out();
  }
}

}  // namespace
}  // namespace brivane
