#pragma once
// -troubleshoot: the read-only report of what vCenter holds and whether the plug-in can deploy.
#include <memory>

#include "app/run.h"
#include "base/context.h"
#include "base/error.h"
#include "deploy/settings.h"
#include "diagnose/report.h"
#include "tls/trust_store.h"

namespace brivane {

// The exit status of a report run: 0 when every check passed, 3 when one failed.
inline constexpr int kReportFoundProblem = 3;

// Connects to the settings' vCenter with its own client (nothing of the install's), gathers
// the report and logs out.
TroubleshootReport MakeTroubleshootReport(const Context& ctx, const Settings& settings, const RunEnv& env,
                                          std::shared_ptr<const TrustStore> trust);

// Prints the report on standard output: as text, marks as the console can show them, or as
// one JSON document. Gives the run's exit status, or why standard output did not take it.
Result<int> PrintTroubleshootReport(const TroubleshootReport& report, bool json);

}  // namespace brivane
