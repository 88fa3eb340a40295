#include "app/support_command.h"

#include <string>

#include "app/troubleshoot_command.h"
#include "diagnose/render.h"
#include "logging/log.h"
#include "support/support_bundle.h"

namespace brivane {

Result<void> RunSupportCommand(const TroubleshootReport& report, const Settings& settings,
                               const SettingsSources& sources, std::chrono::system_clock::time_point now) {
  // The bundle is this command's document: a console that does not take the report stops nothing.
  (void)PrintTroubleshootReport(report, false);
  Log->Print("[Local] Writing the support bundle...");
  SupportBundleContents contents;
  // The file is UTF-8 whatever the console shows.
  contents.report_text = RenderReportText(report, MarkStyle::Unicode);
  contents.report_json = RenderReportJson(report);
  contents.settings = &settings;
  contents.settings_sources = sources;
  auto written = WriteSupportBundle(contents, now);
  if (!written) {
    Log->Print("ERROR\n");
    Log->Error("Failed to write the support bundle", {written.error()});
    return Fail(Error{"Failed to write the support bundle", written.error().kind, written.error().Explained()});
  }
  Log->Print("OK\n");
  Log->Print("[Local] Support bundle: " + *written + "\n");
  Log->Print("[Local] Send this file to Brivane support; the passwords and keys in it are replaced by <redacted>.\n");
  return {};
}

}  // namespace brivane
