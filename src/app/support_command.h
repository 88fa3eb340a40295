#pragma once
// -support: the troubleshoot report, and what support needs beside it, in one zip for the
// administrator to send. The run reaches here exactly as -troubleshoot reaches its report.
#include <chrono>

#include "base/error.h"
#include "deploy/settings.h"
#include "diagnose/report.h"
#include "support/settings_sources.h"

namespace brivane {

// Prints the report as -troubleshoot does, then writes the support bundle into the working
// directory and names it. The report's findings do not fail the command; a bundle that cannot
// be written does.
// sources: where each setting came from, for the bundle's settings.json.
Result<void> RunSupportCommand(const TroubleshootReport& report, const Settings& settings,
                               const SettingsSources& sources, std::chrono::system_clock::time_point now);

}  // namespace brivane
