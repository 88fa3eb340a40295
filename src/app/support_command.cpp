#include "app/support_command.h"

#include "app/troubleshoot_command.h"

namespace brivane {

Result<void> RunSupportCommand(const TroubleshootReport& report, const Settings& /*settings*/) {
  (void)PrintTroubleshootReport(report, false);
  return {};
}

}  // namespace brivane
