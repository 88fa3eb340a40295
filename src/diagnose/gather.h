#pragma once
// Gathering the troubleshoot report: read-only checks against vCenter (logins, reads and GETs
// only: nothing is registered, removed, restarted or written) and against the package servers.
// vCenter comes through the vSphere client seam and the network through NetworkProbe, so tests
// hand in fakes.
#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "deploy/settings.h"
#include "diagnose/report.h"
#include "tls/certificate_probe.h"
#include "vsphere/client.h"
#include "vsphere/http_client.h"

namespace brivane {

// The first bytes of a package: enough for the zip signature.
inline constexpr std::size_t kPackageProbeBytes = 1024;

// What the report asks of the network beside vCenter.
class NetworkProbe {
 public:
  virtual ~NetworkProbe() = default;
  // The certificate a TLS server at "host:port" presents, and whether it verifies against the
  // run's trust store and the host name.
  virtual Result<PresentedCertificate> Certificate(const std::string& address) = 0;
  // A GET of the first kPackageProbeBytes of url (a Range request), trusting the server by the
  // SHA-1 thumbprint of its certificate alone, as vCenter trusts a package server; an empty
  // thumbprint: by the trust store and the host name. No redirect is followed. The answer
  // whatever its status; its body holds at most the first bytes.
  virtual Result<HttpResponse> FetchStart(const Context& ctx, const std::string& url,
                                          const std::string& thumbprint) = 0;
};

// The network probe on the run's trust store, each step bounded by limit.
std::unique_ptr<NetworkProbe> NewNetworkProbe(std::shared_ptr<const TrustStore> trust,
                                              std::chrono::milliseconds limit);

// Registered package URLs checked at most: vCenter may hold any number of them.
inline constexpr std::size_t kMostPackageUrlsChecked = 20;
// The time the report's checks take at most, in all (a check under way ends within its own limits).
inline constexpr std::chrono::milliseconds kReportTimeLimit = std::chrono::minutes(2);

// The report for these settings. vcenter is a client that is not connected yet: the report
// connects, logs in (SOAP, then REST for vsphere-ui) and logs both sessions out at the end.
// The clock gives the report's time. No check starts after time_limit (nor past the first
// kMostPackageUrlsChecked package URLs): what is left is listed as not checked, with the reason.
// Never fails: what cannot be checked is a failed line.
TroubleshootReport GatherReport(const Context& ctx, const Settings& settings, SessionVimClient& vcenter,
                                NetworkProbe& network, Clock& clock, std::chrono::milliseconds time_limit);

// The version forms the vSphere Client accepts: numbers separated by dots ("2.4.1").
bool IsDottedNumericVersion(const std::string& version);

}  // namespace brivane
