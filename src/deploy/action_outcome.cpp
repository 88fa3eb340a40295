#include "deploy/action_outcome.h"

#include <algorithm>

#include "base/text.h"
#include "logging/wait_display.h"

namespace brivane {
namespace {

// A version from vCenter or the download index: escaped, and named even when there is none.
std::string versionText(std::string_view version) {
  return version.empty() ? "(no version)" : EscapeText(version);
}

// "2.3.0 and com.marlowick.brivane 1.0": a record under the key of the new one shows its version
// alone.
std::string recordsText(const std::vector<Extension>& records, std::string_view new_key) {
  std::string text;
  for (const Extension& e : records) {
    if (!text.empty()) text += " and ";
    if (e.key != new_key) text += EscapeText(e.key) + " ";
    text += versionText(e.version);
  }
  return text;
}

}  // namespace

std::string ActionSummaryText(LifecycleAction action, const ActionOutcome& outcome, bool dry_run,
                              std::string_view vcenter_address, std::chrono::steady_clock::duration took) {
  const std::string where = EscapeText(vcenter_address);
  const std::string key = outcome.registered ? EscapeText(outcome.registered->key) : std::string();
  const std::string version = outcome.registered ? versionText(outcome.registered->version) : std::string();
  std::string head;
  std::vector<std::string> done;
  // An uninstall that found nothing changed nothing, so it has nothing to restart vsphere-ui for
  // and no settings to deliver; any other action that left vsphere-ui running did so for -no-restart.
  bool changes_anything = true;
  switch (action) {
    case LifecycleAction::Install:
      head = (dry_run ? "Would install " : "Installed ") + key + " " + version + " on " + where;
      break;
    case LifecycleAction::Upgrade: {
      head = dry_run ? "Would upgrade " : "Upgraded ";
      if (outcome.removed.empty()) {
        head += key + " to " + version + " on " + where;
        done.push_back(dry_run ? "no earlier version is registered" : "no earlier version was registered");
      } else {
        head += key + " from " + recordsText(outcome.removed, key) + " to " + version + " on " + where;
        const bool same = std::any_of(outcome.removed.begin(), outcome.removed.end(), [&](const Extension& e) {
          return outcome.registered && e.key == outcome.registered->key && e.version == outcome.registered->version;
        });
        if (same)
          done.push_back(dry_run ? "the same version would be registered again" : "the same version registered again");
      }
      break;
    }
    case LifecycleAction::Uninstall:
      if (outcome.removed.empty()) {
        head = std::string(dry_run ? "Would uninstall" : "Uninstalled") + " nothing from " + where;
        done.push_back(dry_run ? "the plug-in is not registered" : "the plug-in was not registered");
        changes_anything = false;
      } else {
        head = (dry_run ? "Would uninstall " : "Uninstalled ") + recordsText(outcome.removed, "") + " from " + where;
      }
      break;
  }

  const bool restarts = dry_run ? outcome.restarts_vsphere_ui : outcome.restarted;
  const std::string not_why = changes_anything ? " (-no-restart)" : "";
  if (dry_run)
    done.push_back(restarts ? "vsphere-ui would restart" : "vsphere-ui would not restart" + not_why);
  else
    done.push_back(restarts ? "vsphere-ui restarted" : "vsphere-ui not restarted" + not_why);

  if (action != LifecycleAction::Uninstall) {
    // Install and upgrade succeed only once the plug-in has its settings.
    done.push_back(dry_run ? "settings would be delivered"
                           : outcome.settings_handed_over ? "settings delivered" : "settings not delivered");
  } else if (changes_anything) {
    // After a removal they go out only with a restart, and the plug-in removed has no use for them.
    const bool handed_over = dry_run ? restarts : outcome.settings_handed_over;
    done.push_back(handed_over ? (dry_run ? "settings would be delivered" : "settings delivered")
                               : "no settings to deliver");
  }
  return head + ": " + JoinText(done, ", ") + " (" + ClockText(took) + ")\n";
}

}  // namespace brivane
