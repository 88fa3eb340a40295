#include "app/troubleshoot_command.h"

#include <cstring>
#include <utility>

#include "app/console.h"
#include "app/vcenter_login.h"
#include "base/text.h"
#include "diagnose/gather.h"
#include "diagnose/render.h"
#include "logging/run_log.h"
#include "system/file_io.h"
#include "vsphere/http_client.h"

namespace brivane {

TroubleshootReport MakeTroubleshootReport(const Context& ctx, const Settings& settings, const RunEnv& env,
                                          std::shared_ptr<const TrustStore> trust) {
  auto network = NewNetworkProbe(trust, env.timings.probe_limit);
  // The settings checks have vetted the address; an endpoint that still cannot be made names no
  // host, and the report shows vCenter not answering.
  auto endpoint = SoapEndpoint(settings.vcenter_address);
  auto client = NewVcenterClient(endpoint ? *endpoint : Url{}, env.timings, std::move(trust));
  return GatherReport(ctx, settings, *client, *network, *env.clock, kReportTimeLimit);
}

Result<int> PrintTroubleshootReport(const TroubleshootReport& report, bool json) {
  // As text, a blank line sets the report off from the settings echo above it.
  const std::string text =
      json ? RenderReportJson(report)
           : "\n" + RenderReportText(report, ConsoleShowsUnicode() ? MarkStyle::Unicode : MarkStyle::Ascii);
  // Through the console writer, so the run log holds the report as the console showed it. A
  // report that never arrived is no report: the run fails rather than end as if it had.
  if (int failure = WriteToConsole(kStandardOutput, text); failure != 0)
    return Fail("The report could not be written to standard output: " +
                LowercaseFirstLetter(std::strerror(failure)));
  return report.HasProblem() ? kReportFoundProblem : 0;
}

}  // namespace brivane
