#pragma once
// What an install, uninstall or upgrade did to vCenter, or, in a dry run, would do: what a
// machine-readable result reports, a dry run's plan shows and the last line of a run sums up.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vsphere/vim_types.h"

namespace brivane {

struct ActionOutcome {
  // The record registered, or that would be; none when the action registers nothing or stopped
  // before it had one.
  std::optional<Extension> registered;
  // The records removed, or that would be. Records an upgrade put back are no longer listed.
  std::vector<Extension> removed;
  // Whether the action restarts vsphere-ui (or would): not with -no-restart, nor after an
  // uninstall that found nothing to remove.
  bool restarts_vsphere_ui = false;

  // The steps done; all false in a dry run.
  bool did_register = false;
  bool restarted = false;
  bool settings_handed_over = false;
  // Whether vCenter was changed: a record registered or removed, or vsphere-ui restarted.
  bool changed = false;
};

enum class LifecycleAction { Install, Upgrade, Uninstall };

// The last line of a successful action, with its line end: what it did (in a dry run, would do)
// to which extension on which vCenter, and how long the run took, e.g. "Installed com.brivane.brn
// 2.4.1 on vc01.example.com: vsphere-ui restarted, settings delivered (3:25)".
std::string ActionSummaryText(LifecycleAction action, const ActionOutcome& outcome, bool dry_run,
                              std::string_view vcenter_address, std::chrono::steady_clock::duration took);

}  // namespace brivane
