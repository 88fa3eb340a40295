/*
 * Runs GatherReport against a scripted vCenter, network and clock, and checks which marks, texts,
 * sections and calls come out. A GatherReport test builds a Healthy fixture, usually changes some
 * answers in it, calls Gather and reads the returned report, often through small helpers that pull
 * out ids, lines or texts. The fixture's FakeSession shares one FakeVCenter with the test, so
 * answers can still be changed after construction. Recorded calls and fetches pile up over
 * repeated Gather calls on one fixture, so a second run has to be judged by its own report or by
 * the last fetch. IsDottedNumericVersion is tested directly, without a fixture.
 */
#include "diagnose/gather.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "deploy/package_source.h"
#include "fake_clock.h"
#include "fake_vcenter.h"

namespace brivane {
namespace {

using fakes::Answer;

// The registered package and the package source of the Healthy fixture both lead to this URL, so
// breaking its one answer or its host's one certificate fails the package.* and the source.* check
// together.
constexpr const char* kPackageUrl = "https://packages.example/plugin_2.4.1.zip";
constexpr const char* kThumbprint = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";
constexpr const char* kOtherThumbprint = "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44";
constexpr const char* kStatusUrl = "https://vc.example/rest/vcenter/services/vsphere-ui";
// The first four bytes are the signature that opens a zip's first local file header. The "not a
// zip" case swaps this body for HTML to fail the zip checks.
const std::string kZipStart = std::string("PK\x03\x04", 4) + "rest of the package";

// The fake vCenter as a client that connects and logs in, with scripted failures for both.
class FakeSession final : public SessionVimClient {
 public:
  // vc is copied into both members, not moved, so the session and the client it forwards to write
  // to the same calls log and one ordered list covers both.
  explicit FakeSession(std::shared_ptr<fakes::FakeVCenter> vc) : vc_(vc), client_(vc) {}
  // Empty means success. Either fault has to be set before Gather runs, and it stays set for later
  // runs too.
  std::optional<Error> content_fault;
  std::optional<Error> login_fault;

  Result<void> RetrieveServiceContent(const Context&) override {
    // Logged before the fault is looked at, so a failed attempt still shows in the calls.
    vc_->calls.push_back("RetrieveServiceContent");
    if (content_fault) return Fail(*content_fault);
    return {};
  }
  Result<void> Login(const Context&, const std::string& user, const std::string&) override {
    // The user name is part of the entry, which lets a test see that the name in the settings is
    // the one used. The password is ignored, so a wrong one has to be scripted through
    // login_fault.
    vc_->calls.push_back("Login " + user);
    if (login_fault) return Fail(*login_fault);
    return {};
  }
  Result<void> Logout(const Context&) override {
    vc_->calls.push_back("Logout");
    return {};
  }
  const ServiceContent& Content() const override { return client_.Content(); }
  Result<std::optional<Extension>> FindExtension(const Context& ctx, const ManagedObjectReference& m,
                                                 const std::string& key) override {
    return client_.FindExtension(ctx, m, key);
  }
  Result<std::vector<Extension>> ExtensionList(const Context& ctx, const ManagedObjectReference& m) override {
    return client_.ExtensionList(ctx, m);
  }
  Result<void> RegisterExtension(const Context& ctx, const ManagedObjectReference& m,
                                 const Extension& e) override {
    return client_.RegisterExtension(ctx, m, e);
  }
  Result<void> UnregisterExtension(const Context& ctx, const ManagedObjectReference& m,
                                   const std::string& key) override {
    return client_.UnregisterExtension(ctx, m, key);
  }
  Result<void> Do(const Context& ctx, const HttpRequest& request,
                  const std::function<Result<void>(const HttpResponse&)>& on_answer) override {
    return client_.Do(ctx, request, on_answer);
  }
  std::unique_ptr<RestClient> NewRestClient() override { return client_.NewRestClient(); }

 private:
  std::shared_ptr<fakes::FakeVCenter> vc_;
  fakes::FakeVimClient client_;
};

// Certificates by "host:port" and answers by URL; records each fetch with the thumbprint it trusted.
class FakeNetwork final : public NetworkProbe {
 public:
  // Holds a Result, so an entry can be a failure as well as a certificate. An address without an
  // entry refuses the connection, which is how clearing the map plays a server that is down.
  std::map<std::string, Result<PresentedCertificate>> certificates;
  std::map<std::string, Result<HttpResponse>> answers;
  std::vector<std::string> fetches;
  // Runs at each certificate probe: a probe that takes time, say.
  std::function<void()> on_probe = [] {};

  Result<PresentedCertificate> Certificate(const std::string& address) override {
    // Runs before the lookup, so a refused address takes its time as well.
    on_probe();
    auto it = certificates.find(address);
    if (it == certificates.end()) return Fail("connect " + address + ": connection refused");
    return it->second;
  }
  Result<HttpResponse> FetchStart(const Context&, const std::string& url,
                                  const std::string& thumbprint) override {
    // An empty thumbprint leaves the entry ending in "pinned " with its trailing space; the tests
    // compare that exact form to tell trust by the trust store from trust by a pin.
    fetches.push_back(url + " pinned " + thumbprint);
    auto it = answers.find(url);
    // An unknown URL is an HTTP 404 answer and not an error, unlike an unknown address in
    // Certificate. The cast gives both arms of the conditional the same type.
    return it == answers.end() ? Result<HttpResponse>(Answer(404)) : it->second;
  }
};

// The verified flag also picks the last field: "self-signed" when it is false, an empty text when
// it is true.
PresentedCertificate certificate(std::string sha1, bool verified = true) {
  return {std::move(sha1), "SHA256", "CN=packages.example",
          "CN=Test CA",    verified, verified ? "" : "self-signed"};
}

// Builds a registration whose server and client entries carry the same URL; the version goes on
// the extension and on its client, the thumbprint on the server alone. Company and label are the
// same for any key, so tests that tell registrations apart do it by key.
Extension pluginExtension(std::string key, std::string version, std::string url, std::string thumbprint) {
  Extension e;
  e.key = std::move(key);
  e.version = version;
  e.company = "Marlowick.Brivane";
  e.description.label = "vCenter Brivane Plugin";
  // The sum is a UTC time point, 2026-12-15 16:00, which the report has to print as
  // 2026-12-15T16:00:00.000Z.
  e.lastHeartbeatTime = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{16};
  ExtensionServerInfo server;
  server.url = url;
  server.type = "vsphere-client-serenity";
  server.serverThumbprint = std::move(thumbprint);
  e.server = {server};
  // Copies e.description, so the label has to be set before this line.
  e.client = {ExtensionClientInfo{version, e.description, "Marlowick, Inc", "vsphere-client-serenity", url}};
  return e;
}

// A healthy vCenter: the plug-in registered, its package served, vsphere-ui started, and a
// custom package server that serves the settings' version.
struct Healthy {
  // Has to stay declared before session: members are initialized in declaration order, and
  // session's initializer copies this pointer.
  std::shared_ptr<fakes::FakeVCenter> vc = std::make_shared<fakes::FakeVCenter>();
  FakeSession session{vc};
  FakeNetwork network;
  Settings settings;

  Healthy() {
    settings.vcenter_address = "vc.example";
    settings.username = "administrator@vsphere.local";
    settings.password = "pw";
    settings.package_server = "https://packages.example/";
    settings.version = "2.4.1";
    vc->content.about = {"VMware vCenter Server", "",       "VMware, Inc.", "7.0.3", "21477706",
                         "VirtualCenter",         "7.0.3.0"};
    vc->registered = {pluginExtension("com.brivane.brn", "2.4.1", kPackageUrl, kThumbprint)};
    // The key is the method, a space and the full URL. Tests replace the whole list to give
    // vsphere-ui another state.
    vc->rest[std::string("GET ") + kStatusUrl] = {
        Answer(200, R"({"value":{"state":"STARTED","health":"HEALTHY","startup_type":"AUTOMATIC"}})")};
    network.certificates.emplace("packages.example:443", certificate(kThumbprint));
    // 206 is the status for part of a file. Other tests answer 200 with the same body, and the
    // download check has to accept both.
    network.answers.emplace(kPackageUrl, Answer(206, kZipStart));
  }

  // Can be called more than once on a fixture. Each call gets a fresh Context, while the session,
  // network and clock keep the state the earlier call left.
  TroubleshootReport Gather() {
    Context ctx;
    return GatherReport(ctx, settings, session, network, clock, kReportTimeLimit);
  }

  fakes::FakeClock clock;
};

// Being a set, it folds an id that repeats over several package sections into one entry; use
// linesOf when the number matters.
std::set<std::string> idsMarked(const TroubleshootReport& report, Mark mark) {
  std::set<std::string> ids;
  for (const auto& section : report.sections)
    for (const auto& check : section.checks)
      if (check.mark == mark) ids.insert(check.id);
  return ids;
}

// Keeps report order and repeats, so a test can check the order of sections and count those that
// share an id.
std::vector<std::string> sectionIds(const TroubleshootReport& report) {
  std::vector<std::string> ids;
  for (const auto& section : report.sections) ids.push_back(section.id);
  return ids;
}

TEST(GatherReport, HealthyVcenterPassesEveryCheckAndOnlyReads) {
  Healthy h;
  auto report = h.Gather();
  EXPECT_FALSE(report.HasProblem()) << ::testing::PrintToString(idsMarked(report, Mark::Fail));
  EXPECT_EQ(sectionIds(report), (std::vector<std::string>{"vcenter", "registrations", "package", "vsphere_ui",
                                                          "package_source"}));
  // Compared as a whole set, so a check that is added, dropped or given another mark shows up
  // here. Lines that merely inform, such as vcenter.about, are not marked Pass and stay out.
  EXPECT_EQ(idsMarked(report, Mark::Pass),
            (std::set<std::string>{
                "vcenter.reachable", "vcenter.certificate", "vcenter.plugin_architecture", "vcenter.login",
                "registrations.found", "package.version", "package.thumbprint", "package.download",
                "package.zip", "vsphere_ui.state", "source.certificate", "source.download", "source.zip"}));
  // An assertion that stops the test, because the lines after it dereference the optional.
  ASSERT_TRUE(report.about);
  EXPECT_EQ(report.about->version, "7.0.3");
  EXPECT_EQ(report.about->api_version, "7.0.3.0");
  ASSERT_EQ(report.registrations.size(), 1u);
  EXPECT_EQ(report.registrations[0].last_heartbeat, "2026-12-15T16:00:00.000Z");
  EXPECT_EQ(report.registrations[0].servers[0].thumbprint, kThumbprint);

  // Logins, reads and GETs only; the REST session is given back at the end.
  EXPECT_EQ(h.vc->calls, (std::vector<std::string>{
                             "RetrieveServiceContent", "Login administrator@vsphere.local", "ExtensionList",
                             "NewRestClient", "REST Login administrator@vsphere.local",
                             std::string("REST GET ") + kStatusUrl, "REST Logout", "Logout"}));
  // The registered package is trusted by its registered thumbprint, as vCenter trusts it; the
  // package source by the trust store, as the install trusts it.
  EXPECT_EQ(h.network.fetches, (std::vector<std::string>{std::string(kPackageUrl) + " pinned " + kThumbprint,
                                                         std::string(kPackageUrl) + " pinned "}));
}

TEST(GatherReport, EachProblemFailsItsOwnCheckAndSaysWhatToDo) {
  // arrange damages a healthy fixture, and failed names the complete set of ids expected to fail,
  // not just one of them.
  struct Case {
    const char* name;
    std::function<void(Healthy&)> arrange;
    std::set<std::string> failed;
  } cases[] = {
      {"vCenter does not answer",
       [](Healthy& h) {
         h.session.content_fault = Error{"Post \"https://vc.example/sdk\": timed out", ErrorKind::TimeOut};
       },
       {"vcenter.reachable"}},
      {"vCenter answers with a redirect",
       [](Healthy& h) {
         h.session.content_fault = Error{"Post: redirect refused", ErrorKind::RedirectRefused};
       },
       {"vcenter.reachable"}},
      {"untrusted certificate",
       [](Healthy& h) {
         // The error kind decides which check fails: this one fails vcenter.certificate, while a
         // time-out or a refused redirect from the same call fails vcenter.reachable.
         h.session.content_fault = Error{"Post: not trusted", ErrorKind::UntrustedCertificate, "self-signed"};
       },
       {"vcenter.certificate"}},
      {"wrong password",
       [](Healthy& h) {
         h.session.login_fault = Error{"ServerFaultCode: Login failure", ErrorKind::Fault};
       },
       {"vcenter.login"}},
      {"no extension manager",
       [](Healthy& h) { h.vc->content.extensionManager.reset(); },
       {"registrations.list"}},
      {"list fault", [](Healthy& h) { h.vc->list_fault = Error{"SystemError"}; }, {"registrations.list"}},
      {"nothing registered", [](Healthy& h) { h.vc->registered.clear(); }, {"registrations.found"}},
      {"registration without a client URL",
       [](Healthy& h) { h.vc->registered[0].client.clear(); },
       {"registration.no_client"}},
      {"thumbprint mismatch",
       [](Healthy& h) { h.vc->registered[0].server[0].serverThumbprint = kOtherThumbprint; },
       {"package.thumbprint"}},
      {"package server down",
       [](Healthy& h) { h.network.certificates.clear(); },
       {"package.tls", "source.tls"}},
      {"package 404", [](Healthy& h) { h.network.answers.clear(); }, {"package.download", "source.download"}},
      {"not a zip",
       [](Healthy& h) { h.network.answers.insert_or_assign(kPackageUrl, Answer(200, "<html>gone</html>")); },
       {"package.zip", "source.zip"}},
      {"version not numeric",
       [](Healthy& h) { h.vc->registered[0].client[0].version = "2.4.1-beta"; },
       {"package.version"}},
      {"vsphere-ui stopped",
       [](Healthy& h) {
         h.vc->rest[std::string("GET ") + kStatusUrl] = {Answer(200, R"({"value":{"state":"STOPPED"}})")};
       },
       {"vsphere_ui.state"}},
      {"status answer of another shape",
       [](Healthy& h) {
         // Valid JSON with a number and an array in place of texts. It has to end as a failed
         // state check, with the rest of the report still made.
         h.vc->rest[std::string("GET ") + kStatusUrl] = {Answer(200, R"({"value":{"state":5,"health":[]}})")};
       },
       {"vsphere_ui.state"}},
      {"REST status fails",
       [](Healthy& h) { h.vc->rest[std::string("GET ") + kStatusUrl] = {Answer(503)}; },
       {"vsphere_ui.state"}},
      {"serverThumbprint pins another certificate",
       [](Healthy& h) { h.settings.server_thumbprint = kOtherThumbprint; },
       {"source.certificate"}},
      {"download index does not load",
       [](Healthy& h) { h.settings.package_server = kDownloadSiteUrl; },
       {"source.index"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so damage from one row cannot reach the next.
    Healthy h;
    c.arrange(h);
    auto report = h.Gather();
    EXPECT_TRUE(report.HasProblem()) << c.name;
    // Exact equality also proves that checks which could not run are not reported as failed: a
    // wrong password fails vcenter.login and nothing that depends on the login.
    EXPECT_EQ(idsMarked(report, Mark::Fail), c.failed) << c.name;
    for (const auto& section : report.sections)
      for (const auto& check : section.checks)
        if (check.mark == Mark::Fail) {
          EXPECT_FALSE(check.action.empty()) << c.name << ": " << check.id;
        }
    // Both counts have to be zero for the sum to be zero, so even a vCenter with nothing
    // registered leads to no write.
    EXPECT_EQ(h.vc->Count("RegisterExtension") + h.vc->Count("UnregisterExtension"), 0u) << c.name;
  }
}

TEST(GatherReport, WithoutALoginOnlyTheDownloadChecksFollow) {
  Healthy h;
  // Carries a message but no kind, unlike the wrong-password row above, so the outcome does not
  // depend on the error being a Fault.
  h.session.login_fault = Error{"InvalidLogin"};
  auto report = h.Gather();
  // The package source stays in the report because its checks need no vCenter session.
  EXPECT_EQ(sectionIds(report), (std::vector<std::string>{"vcenter", "package_source"}));
  EXPECT_EQ(h.vc->Count("ExtensionList") + h.vc->Count("NewRestClient"), 0u);
}

TEST(GatherReport, ListsEveryExtensionOfTheProductAndNoOther) {
  Healthy h;
  h.vc->registered.push_back(pluginExtension("com.marlowick.brivane", "1.0", kPackageUrl, kThumbprint));
  h.vc->registered.push_back(pluginExtension("com.vendor.BRIVANE-tools", "3", kPackageUrl, kThumbprint));
  // Has the same company and label as the others, since pluginExtension sets them, and is still
  // left out: the key decides. The upper-case BRIVANE in the key before it is matched, so letter
  // case does not count.
  h.vc->registered.push_back(pluginExtension("com.vmware.other", "1", kPackageUrl, kThumbprint));
  auto report = h.Gather();
  std::vector<std::string> keys;
  for (const auto& r : report.registrations) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"com.brivane.brn", "com.marlowick.brivane",
                                            "com.vendor.BRIVANE-tools"}));
  const auto sections = sectionIds(report);
  // One section for each registration, although the three share a URL: packages are not merged by
  // address.
  EXPECT_EQ(std::count(sections.begin(), sections.end(), "package"), 3);
}

TEST(GatherReport, LocalPluginsDeprecatedFromEightAndUnsupportedFromNine) {
  struct Case {
    const char* version;
    // Empty means that the check appears with none of the three marks, as for a vCenter that gives
    // no version.
    std::optional<Mark> mark;
  } cases[] = {{"7.0.3", Mark::Pass}, {"8.0.2", Mark::Warn}, {"9.0.0", Mark::Fail}, {"10.1", Mark::Fail},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    Healthy h;
    h.vc->content.about.version = c.version;
    auto report = h.Gather();
    for (Mark mark : {Mark::Pass, Mark::Warn, Mark::Fail})
      EXPECT_EQ(idsMarked(report, mark).count("vcenter.plugin_architecture"), c.mark == mark ? 1u : 0u)
          << c.version;
    // A warning is not a problem: 8.0.2 is marked Warn and HasProblem still has to be false.
    EXPECT_EQ(report.HasProblem(), c.mark == Mark::Fail) << c.version;
    if (c.mark != Mark::Fail) continue;
    // The loop would pass quietly if the check were absent, but the count above has already
    // required it.
    for (const auto& check : report.sections.front().checks) {
      if (check.id != "vcenter.plugin_architecture") continue;
      EXPECT_NE(check.text.find("their support ends with vCenter 9.0"), std::string::npos) << check.text;
      EXPECT_NE(check.action.find("ask Brivane for a release of the plug-in"), std::string::npos) << check.action;
    }
  }
}

TEST(GatherReport, DownloadSiteIndexGivesTheLatestVersionAndPackage) {
  Healthy h;
  // This address switches the source checks from a custom server to the download index. The
  // settings still say 2.4.1, so 2.5.0 in the report can only come from the index.
  h.settings.package_server = kDownloadSiteUrl;
  const std::string package =
      std::string("https://") + BRIVANE_DOWNLOAD_HOST + "/plugin/brn/plugin_2.5.0.zip";
  h.vc->http = {Answer(200, R"({"server":{"latest":"2.5.0","url":")" + package + R"("}})")};
  h.network.certificates.emplace(std::string(BRIVANE_DOWNLOAD_HOST) + ":443", certificate(kOtherThumbprint));
  h.network.answers.emplace(package, Answer(200, kZipStart));
  auto report = h.Gather();
  EXPECT_FALSE(report.HasProblem());
  const auto& source = report.sections.back();
  // Stops the test on another count, because the next lines index into the checks.
  ASSERT_EQ(source.checks.size(), 5u);
  EXPECT_EQ(source.checks[0].id, "source.index");
  EXPECT_EQ(source.checks[1].text, "Latest version 2.5.0, package " + package);
  // The empty pin shows that the download site is trusted through the trust store, even though the
  // probe has returned a thumbprint.
  EXPECT_EQ(h.network.fetches.back(), package + " pinned ");
  // A download site whose certificate does not verify is refused, as the install refuses it.
  h.network.certificates.insert_or_assign(std::string(BRIVANE_DOWNLOAD_HOST) + ":443",
                                          certificate(kOtherThumbprint, false));
  // A second run on the same fixture. The certificate was replaced with insert_or_assign because
  // emplace would have kept the existing entry.
  EXPECT_EQ(idsMarked(h.Gather(), Mark::Fail), std::set<std::string>{"source.certificate"});
}

TEST(GatherReport, CustomServerThatDoesNotVerifyIsAWarningAsInTheInstall) {
  Healthy h;
  // The thumbprint still equals the registered one, so the registered package passes and the
  // warning comes from the package source alone.
  h.network.certificates.insert_or_assign("packages.example:443", certificate(kThumbprint, false));
  auto report = h.Gather();
  EXPECT_FALSE(report.HasProblem());
  EXPECT_EQ(idsMarked(report, Mark::Warn), std::set<std::string>{"source.certificate"});
  // Fetched as vCenter would fetch it: by the thumbprint an install pins.
  EXPECT_EQ(h.network.fetches.back(), std::string(kPackageUrl) + " pinned " + kThumbprint);
  // serverThumbprint pins it: trusted by that alone.
  h.settings.server_thumbprint = kThumbprint;
  // Once the setting names the certificate that is presented, the warning goes away. A setting
  // that names another certificate fails source.certificate, as the table of problems shows.
  EXPECT_EQ(idsMarked(h.Gather(), Mark::Warn), std::set<std::string>{});
  EXPECT_EQ(h.network.fetches.back(), std::string(kPackageUrl) + " pinned " + kThumbprint);
}

TEST(IsDottedNumericVersion, NumbersSeparatedByDots) {
  // A single number is enough, and a part may have several digits.
  for (const char* good : {"1", "2.4.1", "10.0.0.123"}) EXPECT_TRUE(IsDottedNumericVersion(good)) << good;
  // "2..4", ".2" and "2." each contain an empty part. The trailing space in "2.4 " has to be
  // refused as well, not trimmed.
  for (const char* bad : {"", "2.4.1-beta", "v2.4", "2..4", ".2", "2.", "2.4 ", "2,4"})
    EXPECT_FALSE(IsDottedNumericVersion(bad)) << bad;
}

// The checks of one section, as "mark id: text".
std::vector<std::string> linesOf(const TroubleshootReport& report, std::string_view section_id) {
  std::vector<std::string> lines;
  // Goes on after the first match, so the lines of all sections that share the id end up in one
  // list.
  for (const auto& section : report.sections)
    if (section.id == section_id)
      for (const auto& check : section.checks)
        lines.push_back((check.mark == Mark::Info ? "info " : "other ") + check.id + ": " + check.text);
  return lines;
}

TEST(GatherReport, ChecksAtMostTwentyPackageUrlsAndListsTheRestAsNotChecked) {
  Healthy h;
  // With the one from the fixture this makes 25 registrations: 20 are checked and 5 are listed as
  // skipped.
  for (int i = 0; i < 24; ++i)
    h.vc->registered.push_back(
        pluginExtension("com.brivane.brn" + std::to_string(i), "2.4.1", kPackageUrl, kThumbprint));
  auto report = h.Gather();
  const auto sections = sectionIds(report);
  // A skipped package keeps its section, so the reader still sees each registration.
  EXPECT_EQ(std::count(sections.begin(), sections.end(), "package"), 25);
  // Twenty packages fetched, then the package source's own.
  EXPECT_EQ(h.network.fetches.size(), 21u);
  const auto lines = linesOf(report, "package");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "info package.skipped: Not checked: the report checks at most 20 package URLs"),
            5);
  // The package source does not count towards the 20, which is why it is still fetched after the
  // limit is reached.
  EXPECT_EQ(report.sections.back().id, "package_source");
  EXPECT_FALSE(report.HasProblem());
}

TEST(GatherReport, StartsNoCheckAfterItsTimeLimitAndSaysWhatWasLeft) {
  Healthy h;
  // Five registrations in all. The probes start at 0, 50 and 100 s, and the third ends at 150 s,
  // past the limit of 120 s.
  for (int i = 0; i < 4; ++i)
    h.vc->registered.push_back(
        pluginExtension("com.brivane.brn" + std::to_string(i), "2.4.1", kPackageUrl, kThumbprint));
  // Each package server takes 50 s to answer: the third package starts at 100 s, within the two
  // minutes; nothing starts after it.
  h.network.on_probe = [&h] { h.clock.Advance(std::chrono::seconds(50)); };
  auto report = h.Gather();
  // The third package is still fetched after its probe has run past the limit: the limit stops new
  // checks from starting and does not cut off one under way.
  EXPECT_EQ(h.network.fetches.size(), 3u);
  const std::string reason = "Not checked: the report's 2-minute limit was reached";
  const auto packages = linesOf(report, "package");
  EXPECT_EQ(std::count(packages.begin(), packages.end(), "info package.skipped: " + reason), 2);
  // Equality with a one-line list means that the skipped note is the section's sole check.
  EXPECT_EQ(linesOf(report, "vsphere_ui"), std::vector<std::string>{"info vsphere_ui.skipped: " + reason});
  EXPECT_EQ(linesOf(report, "package_source"), std::vector<std::string>{"info package_source.skipped: " + reason});
  // The session is given back all the same.
  EXPECT_EQ(h.vc->calls.back(), "Logout");
}

// The text of the first check with this id; empty when there is none.
std::string checkText(const TroubleshootReport& report, std::string_view id) {
  for (const auto& section : report.sections)
    for (const auto& check : section.checks)
      if (check.id == id) return check.text;
  // An absent check gives an empty text, so comparing it with the expected line fails and does not
  // go unnoticed.
  return {};
}

// A line as it reads: no control character, C1 ones included.
bool readsCleanly(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and count as control
    // characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // In UTF-8 the C1 characters U+0080 to U+009F are C2 followed by 80 to 9F: C2 9B is refused,
    // C2 A0 passes. The length test keeps a C2 at the very end from reading past the text.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
  }
  return true;
}

// Texts from vCenter (its about info, the registrations, vsphere-ui's state) and from a package
// server (its reason phrase) reach the report's lines escaped: a label with a line break cannot
// forge a check, nor a reason phrase retitle or clear the terminal. The registrations keep them as
// vCenter holds them, for the JSON form.
TEST(GatherReport, TextFromOutsideIsEscapedInEveryLine) {
  // The literal is split before "2J" because a hex escape takes as many hex digits as follow, and
  // \x9B2 would be read as one number too large for a char.
  const std::string forged = "\r\n  \xE2\x9C\x93 forged\x1b]0;owned\x07\xC2\x9B" "2J";
  // What a reader should see, with backslashes as real characters: the line break, escape, bell
  // and C1 byte are spelled out, while the check mark, a printable character, stays as it is.
  const std::string shown = "\\r\\n  \xE2\x9C\x93 forged\\x1b]0;owned\\a\\u009b2J";
  Healthy h;
  h.vc->content.about.build = "21477706" + forged;
  Extension& e = h.vc->registered[0];
  e.key += forged;
  e.version += forged;
  e.company += forged;
  e.description.label += forged;
  e.server[0].url += forged;
  e.server[0].serverThumbprint += forged;
  // Both URLs of the registration change, so its package no longer matches a scripted address and
  // fails at package.tls. The package source still uses the plain kPackageUrl and gets as far as
  // the 404 below.
  e.client[0].url += forged;
  e.client[0].type += forged;
  h.vc->rest[std::string("GET ") + kStatusUrl] = {
      Answer(200, R"({"value":{"state":"STOPPED\r\n  \u2713 forged\u001b]0;owned\u0007\u009b2J"}})")};
  HttpResponse refused = Answer(404);
  refused.status_text = "404 Not Found" + forged;
  h.network.answers.insert_or_assign(kPackageUrl, refused);

  auto report = h.Gather();
  // Sweeps the title of each section and the three texts of each check, so a field without an
  // exact comparison below is covered too.
  for (const auto& section : report.sections) {
    EXPECT_TRUE(readsCleanly(section.title)) << section.title;
    for (const auto& check : section.checks)
      for (const std::string* part : {&check.text, &check.detail, &check.action})
        EXPECT_TRUE(readsCleanly(*part)) << check.id << ": " << *part;
  }
  const std::string key = "com.brivane.brn" + shown, url = kPackageUrl + shown;
  EXPECT_EQ(checkText(report, "vcenter.about"),
            "VMware vCenter Server 7.0.3, build 21477706" + shown + ", API version 7.0.3.0");
  EXPECT_EQ(checkText(report, "registration"),
            key + ": version 2.4.1" + shown + ", company Marlowick.Brivane" + shown +
                ", label vCenter Brivane Plugin" + shown + ", last heartbeat 2026-12-15T16:00:00.000Z");
  EXPECT_EQ(checkText(report, "registration.client"),
            key + " client " + url + " (version 2.4.1, type vsphere-client-serenity" + shown + ")");
  EXPECT_EQ(checkText(report, "registration.server"),
            key + " server " + url + " (thumbprint " + kThumbprint + shown + ")");
  // Index 2 is the first package section, after vcenter and registrations.
  EXPECT_EQ(report.sections[2].title, "Package of " + key + " at " + url);
  EXPECT_EQ(checkText(report, "package.tls"), "The package server of " + url + " gives no TLS answer");
  EXPECT_EQ(checkText(report, "vsphere_ui.state"), "vsphere-ui is STOPPED" + shown);
  EXPECT_EQ(checkText(report, "source.download"),
            "The package URL " + std::string(kPackageUrl) + " answers 404 Not Found" + shown);
  ASSERT_EQ(report.registrations.size(), 1u);
  // The stored values keep the raw characters, so escaping has to happen when a line is made and
  // not when the data is read.
  EXPECT_EQ(report.registrations[0].label, "vCenter Brivane Plugin" + forged);
  EXPECT_EQ(report.about->build, "21477706" + forged);
}

}  // namespace
}  // namespace brivane
