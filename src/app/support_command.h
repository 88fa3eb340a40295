#pragma once
// -support: the troubleshoot report, and what support needs beside it, for the administrator to
// send. The run reaches here exactly as -troubleshoot reaches its report.
#include "base/error.h"
#include "deploy/settings.h"
#include "diagnose/report.h"

namespace brivane {

// For now the report as -troubleshoot prints it. The report as text and as JSON comes from
// RenderReportText and RenderReportJson (diagnose/render.h).
Result<void> RunSupportCommand(const TroubleshootReport& report, const Settings& settings);

}  // namespace brivane
