// The report's checks: vCenter, the registrations, each registered package, vsphere-ui and the
// package source. Each check adds one line; a check that cannot run leaves the lines that depend
// on it out, as its own failed line already says why.
#include "diagnose/gather.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/build_config.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "base/url.h"
#include "deploy/deployer.h"
#include "deploy/package_source.h"
#include "deploy/vcenter_release.h"
#include "diagnose/package_checks.h"
#include "vsphere/soap_messages.h"

namespace brivane {
namespace {

// Adds the vcenter.about line and at most one vcenter.plugin_architecture line. checkVcenter calls
// it before the login, so the report names the vCenter even when the login is then refused.
void addAbout(TroubleshootReport& report, ReportSection& section, const AboutInfo& about) {
  // report.about keeps the texts exactly as vCenter sent them; only the lines below hold escaped
  // copies. Whoever prints report.about has to escape it there.
  report.about = VcenterAbout{about.name, about.version, about.build, about.apiVersion};
  // vCenter's texts go into lines escaped, as everything from outside: they could forge lines.
  const std::string version = EscapeText(about.version);
  section.checks.push_back(InformationLine(
      "vcenter.about", EscapeText(about.name) + " " + version + ", build " + EscapeText(about.build) +
                           ", API version " + EscapeText(about.apiVersion)));
  // The release is parsed from the raw version, not the escaped one. The unsupported case is
  // tested before the deprecated one, so a release that matched both would get the failed line. An
  // empty version gets no architecture line at all.
  const auto release = ParseVcenterRelease(about.version);
  if (release && LocalPluginsUnsupported(*release)) {
    section.checks.push_back(FailedCheck(
        "vcenter.plugin_architecture", "vCenter " + version + ": " + kLocalPluginsEnd, "",
        "Keep this plug-in on a vCenter before 9.0, or ask Brivane for a release of the plug-in that this vCenter "
        "supports"));
  } else if (release && LocalPluginsDeprecated(*release)) {
    section.checks.push_back(WarningCheck(
        "vcenter.plugin_architecture",
        "vCenter " + version + ": the vSphere Client's local plug-in architecture (client type " +
            kLocalPluginType + "), which this plug-in uses, is deprecated from vCenter 8.0",
        "",
        "Local plug-ins still load on this version; check the plug-in's release notes before "
        "upgrading vCenter"));
  } else if (!about.version.empty()) {
    section.checks.push_back(PassedCheck(
        "vcenter.plugin_architecture",
        "vCenter " + version + " supports local plug-ins (client type " + kLocalPluginType + ")"));
  }
}

// Connects, reads the about info and logs in; true when the session is there.
bool checkVcenter(const Context& ctx, const Settings& settings, SessionVimClient& vcenter,
                  TroubleshootReport& report) {
  // The section is built locally and pushed once at the end, whichever branch ran, so the report
  // has a vCenter section even when nothing answered.
  ReportSection section{"vcenter", "vCenter " + settings.vcenter_address, {}};
  // The branches below sort the failures by how far the connection came: a redirect, no usable
  // answer, or an answer whose certificate is refused. Login is tried only in the last branch, so
  // the password is not used towards a vCenter that failed one of these.
  auto content = vcenter.RetrieveServiceContent(ctx);
  bool logged_in = false;
  if (!content && content.error().kind == ErrorKind::RedirectRefused) {
    section.checks.push_back(FailedCheck(
        "vcenter.reachable", "vCenter at " + settings.vcenter_address + " answers with a redirect",
        content.error().Explained(),
        "Give the address where vCenter's SDK answers itself (Uri in vmware.json, or -url): "
        "the tool never follows vCenter elsewhere"));
  } else if (!content && content.error().kind != ErrorKind::UntrustedCertificate) {
    section.checks.push_back(
        FailedCheck("vcenter.reachable", "vCenter does not answer at " + settings.vcenter_address,
                    content.error().Explained(),
                    "Check the address (Uri in vmware.json, or -url), that vCenter is running, and that "
                    "this machine reaches its port 443 (firewall, proxy)"));
  } else if (!content) {
    // A refused certificate still proves that something answered at the address. Reachability
    // therefore passes here, and the certificate gets a failed line of its own.
    section.checks.push_back(
        PassedCheck("vcenter.reachable", "vCenter answers at " + settings.vcenter_address));
    section.checks.push_back(FailedCheck(
        "vcenter.certificate", "vCenter's certificate is not trusted", content.error().Explained(),
        "Name a PEM file of the CA that signed it in caFile in vmware.json, or add that "
        "CA to this machine's trust store"));
  } else {
    section.checks.push_back(
        PassedCheck("vcenter.reachable", "vCenter answers at " + settings.vcenter_address));
    section.checks.push_back(PassedCheck("vcenter.certificate", "vCenter's certificate is trusted"));
    addAbout(report, section, vcenter.Content().about);
    // This needs the successful RetrieveServiceContent above. A refusal leaves logged_in false,
    // and GatherReport then skips the registrations, the packages and vsphere-ui.
    if (auto login = vcenter.Login(ctx, settings.username, settings.password.Reveal()); !login) {
      section.checks.push_back(FailedCheck(
          "vcenter.login", "vCenter refuses the login of " + settings.username, login.error().Explained(),
          "Check Username and Password in vmware.json (or -user and -pass)"));
    } else {
      section.checks.push_back(PassedCheck("vcenter.login", "Logged in to vCenter as " + settings.username));
      logged_in = true;
    }
  }
  report.sections.push_back(std::move(section));
  return logged_in;
}

// Copies an extension into the report's own form with its texts unescaped. addRegistrationLines
// and checkRegisteredPackages escape them when they build lines and titles.
Registration describe(const Extension& extension) {
  Registration r{
      extension.key, extension.version, extension.company, extension.description.label, "", {}, {}};
  // A default time_point, the clock's epoch, stands for no heartbeat. last_heartbeat then stays
  // empty, and its line says "none" instead of a date in 1970.
  if (extension.lastHeartbeatTime != std::chrono::system_clock::time_point{})
    r.last_heartbeat = soap::FormatDateTime(extension.lastHeartbeatTime);
  for (const auto& c : extension.client) r.clients.push_back({c.url, c.version, c.type, c.company});
  for (const auto& s : extension.server) r.servers.push_back({s.url, s.type, s.company, s.serverThumbprint});
  return r;
}

// The registration as vCenter holds it, each of its texts escaped: a label may hold a line break.
void addRegistrationLines(ReportSection& section, const Registration& r) {
  // The escaped key opens the client and server lines too, so each line can be matched to its
  // registration when several are listed.
  const std::string key = EscapeText(r.key);
  section.checks.push_back(InformationLine(
      "registration", key + ": version " + EscapeText(r.version) + ", company " + EscapeText(r.company) +
                          ", label " + EscapeText(r.label) + ", last heartbeat " +
                          (r.last_heartbeat.empty() ? "none" : r.last_heartbeat)));
  for (const auto& c : r.clients)
    section.checks.push_back(InformationLine(
        "registration.client",
        key + " client " + EscapeText(c.url) + " (version " + EscapeText(c.version) + ", type " +
            EscapeText(c.type) + ")"));
  for (const auto& s : r.servers)
    section.checks.push_back(InformationLine(
        "registration.server", key + " server " + EscapeText(s.url) + " (thumbprint " +
                                   (s.thumbprint.empty() ? "none" : EscapeText(s.thumbprint)) + ")"));
}

// Every extension of the product, current and legacy keys and other vendors' alike.
void checkRegistrations(const Context& ctx, VimClient& vcenter, TroubleshootReport& report) {
  // Fills report.registrations, which checkRegisteredPackages walks afterwards. If the list cannot
  // be read it stays empty, so no package sections follow. Content() is read here, so checkVcenter
  // must have succeeded first.
  ReportSection section{"registrations", "Registrations", {}};
  const auto& manager = vcenter.Content().extensionManager;
  // A missing extension manager is turned into the same Result type as a failed call, so the
  // single failure branch below reports both, each with its own explanation.
  auto list =
      manager ? vcenter.ExtensionList(ctx, *manager)
              : Result<std::vector<Extension>>(std::unexpected(Error{"vCenter names no extension manager"}));
  if (!list) {
    section.checks.push_back(
        FailedCheck("registrations.list", "vCenter's extension list cannot be read", list.error().Explained(),
                    "Check that the address is a vCenter Server and that the account may read "
                    "extensions, then run the report again"));
  } else {
    // The list holds the extensions of every product on this vCenter; only keys accepted by
    // IsProductKey enter the report.
    for (const auto& extension : *list)
      if (IsProductKey(extension.key)) report.registrations.push_back(describe(extension));
    if (report.registrations.empty())
      section.checks.push_back(FailedCheck("registrations.found", "No extension of the plug-in is registered",
                                           "", "Install the plug-in with -install"));
    else
      section.checks.push_back(PassedCheck(
          "registrations.found",
          std::to_string(report.registrations.size()) + " extension(s) of the plug-in registered"));
    for (const auto& r : report.registrations) {
      addRegistrationLines(section, r);
      // Such a registration adds no package section later either, because checkRegisteredPackages
      // goes through the clients. This failed line is what accounts for it.
      if (r.clients.empty())
        section.checks.push_back(
            FailedCheck("registration.no_client",
                        EscapeText(r.key) + " names no vSphere Client package URL: the plug-in cannot deploy",
                        "", "Reinstall with -upgrade"));
    }
  }
  report.sections.push_back(std::move(section));
}

// The state of vsphere-ui as vCenter's REST API gives it, then the REST session logged out.
void checkVsphereUi(const Context& ctx, const Settings& settings, VimClient& vcenter,
                    TroubleshootReport& report) {
  // Uses a REST session of its own beside the SOAP one, opened with the same credentials and given
  // back before the section is added.
  ReportSection section{"vsphere_ui", "vsphere-ui", {}};
  auto rest = vcenter.NewRestClient();
  const std::string status_url = "https://" + settings.vcenter_address + kVsphereUiServicePath;
  auto session = rest->Login(ctx, settings.username, settings.password.Reveal());
  // A failed REST login is carried over as the answer's error, so a refused login and a failed GET
  // end in the same failed line.
  auto answer = session ? rest->Do(ctx, HttpRequest{"GET", status_url, {}, {}})
                        : Result<HttpResponse>(std::unexpected(session.error()));
  if (!answer) {
    section.checks.push_back(
        FailedCheck("vsphere_ui.state", "The state of vsphere-ui cannot be read", answer.error().Explained(),
                    "Check that the account may use vCenter's REST API, and the appliance's services "
                    "(service-control --status vsphere-ui)"));
  } else {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object. value then falls back to null instead of at() throwing, as it also does when "value"
    // is absent.
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    const auto value = body.is_object() && body.contains("value") ? body.at("value") : nlohmann::json();
    // Both texts come from the server, so they are cut to an excerpt before they enter a line.
    const std::string state = AnswerExcerpt(TextMember(value, "state"), kServiceStateTextLimit);
    const std::string health = AnswerExcerpt(TextMember(value, "health"), kServiceStateTextLimit);
    std::string text = "vsphere-ui is " + (state.empty() ? "in an unknown state" : state) +
                       (health.empty() ? "" : " (health " + health + ")");
    // Only the exact state STARTED passes. An empty state reads "vsphere-ui is in an unknown
    // state" and fails. Health is shown in the text but does not decide the result.
    if (state == "STARTED")
      section.checks.push_back(PassedCheck("vsphere_ui.state", text));
    else
      section.checks.push_back(
          FailedCheck("vsphere_ui.state", text, "",
                      "Start it on the vCenter appliance (service-control --start vsphere-ui); its log "
                      "is /var/log/vmware/vsphere-ui/logs/vsphere_client_virgo.log"));
  }
  // Read-only to the end: the one request that is not a GET gives the session back.
  if (session) (void)rest->Logout(ctx);
  report.sections.push_back(std::move(section));
}

// The report's bound: checks that would start after the time limit are listed as not checked. A
// check under way when the time runs out ends within its own request limits.
class ReportTimeLimit {
 public:
  // The time starts running at construction, on the steady clock, so a change of the machine's
  // wall clock does not move the deadline. The clock is held by reference and must outlive this
  // object.
  ReportTimeLimit(Clock& clock, std::chrono::milliseconds limit)
      : clock_(clock), limit_(limit), deadline_(clock.SteadyNow() + limit) {}

  // The deadline itself counts as reached, so a limit of zero is reached from the start.
  bool Reached() const { return clock_.SteadyNow() >= deadline_; }
  std::string Reason() const {
    // Whole minutes are named as minutes, other spans as seconds with fractions dropped: 120000 ms
    // gives "2-minute", 90000 ms "90-second", 1500 ms "1-second". The test for seconds > 0 keeps a
    // zero limit from reading "0-minute".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    const std::string span = seconds % 60 == 0 && seconds > 0 ? std::to_string(seconds / 60) + "-minute"
                                                              : std::to_string(seconds) + "-second";
    return "the report's " + span + " limit was reached";
  }

 private:
  Clock& clock_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
};

// Stands in for a whole section that was not run. Its line is informational, not failed, since
// nothing was found wrong.
ReportSection notChecked(std::string id, std::string title, const std::string& reason) {
  // id is copied here, not moved like title, because the next line still needs it.
  ReportSection section{id, std::move(title), {}};
  section.checks.push_back(InformationLine(id + ".skipped", "Not checked: " + reason));
  return section;
}

// Gives every registered client URL a section, checked or not, so none drops out of the report
// silently.
void checkRegisteredPackages(const Context& ctx, NetworkProbe& network, const ReportTimeLimit& time_limit,
                             TroubleshootReport& report) {
  // Counts across all registrations, and only checks that were really run. With 25 URLs and time
  // to spare, the first 20 are checked and the other 5 listed as not checked.
  std::size_t checked = 0;
  for (const auto& registration : report.registrations) {
    for (const auto& client : registration.clients) {
      const std::string title =
          "Package of " + EscapeText(registration.key) + " at " + EscapeText(client.url);
      // Tested before the time limit, so once the count is used up the reason given is the count,
      // even if the time has run out as well.
      if (checked == kMostPackageUrlsChecked) {
        report.sections.push_back(notChecked(
            "package", title,
            "the report checks at most " + std::to_string(kMostPackageUrlsChecked) + " package URLs"));
      } else if (time_limit.Reached()) {
        // The clock is read anew before each URL, so a slow package server can use up the time of
        // the URLs after it.
        report.sections.push_back(notChecked("package", title, time_limit.Reason()));
      } else {
        report.sections.push_back(CheckRegisteredPackage(ctx, network, registration, client));
        ++checked;
      }
    }
  }
}

}  // namespace

// Accepts "7" and "2.4.1"; refuses "", ".2", "2.", "2..4" and "2.4-rc". The size and count of the
// numbers are not limited.
bool IsDottedNumericVersion(const std::string& version) {
  if (version.empty() || version.front() == '.' || version.back() == '.') return false;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const char c = version[i];
    // Reading version[i - 1] stays in bounds: a leading dot was refused above, so a dot found here
    // has an index of at least 1.
    if (c == '.' && version[i - 1] == '.') return false;
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Runs the checks in the order they depend on each other: checkVcenter opens the session,
// checkRegistrations fills the list, and the package checks read it. Failures become lines in the
// sections, so the later steps that need no session still run.
TroubleshootReport GatherReport(const Context& ctx, const Settings& settings, SessionVimClient& vcenter,
                                NetworkProbe& network, Clock& clock, std::chrono::milliseconds time_limit) {
  // Created before the first request, so the time spent connecting, logging in and listing
  // extensions counts towards the limit too.
  const ReportTimeLimit limit(clock, time_limit);
  TroubleshootReport report;
  report.tool_version = BRIVANE_TOOL_VERSION;
  report.generated_at = soap::FormatDateTime(clock.Now());
  report.vcenter_address = settings.vcenter_address;
  // The username goes into the report; the password is not copied.
  report.username = settings.username;
  report.package_server = settings.package_server;
  if (checkVcenter(ctx, settings, vcenter, report)) {
    checkRegistrations(ctx, vcenter, report);
    checkRegisteredPackages(ctx, network, limit, report);
    // The limit is asked again here because the package checks may have used up the time. Logout
    // below runs either way.
    if (limit.Reached())
      report.sections.push_back(notChecked("vsphere_ui", "vsphere-ui", limit.Reason()));
    else
      checkVsphereUi(ctx, settings, vcenter, report);
    (void)vcenter.Logout(ctx);
  }
  // Outside the login branch, so the package source is checked even when vCenter could not be
  // reached or refused the login.
  if (limit.Reached())
    report.sections.push_back(notChecked(
        "package_source", "Package source " + PackageSource(settings.package_server, settings.version).Base(),
        limit.Reason()));
  else
    report.sections.push_back(CheckPackageSource(ctx, settings, vcenter, network));
  return report;
}

}  // namespace brivane
