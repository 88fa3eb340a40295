#pragma once
// How an install, uninstall or upgrade ends for a script (-json: one JSON document on standard
// output) and what a dry run shows it would do.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "deploy/action_outcome.h"
#include "vsphere/vim_types.h"

namespace brivane {

struct ActionResult {
  std::string action;  // "install", "uninstall" or "upgrade"
  bool dry_run = false;
  // The vCenter address and user name of the settings, as far as they were known.
  std::string vcenter_address;
  std::string username;
  // None when the run did not log in to vCenter.
  std::optional<AboutInfo> about;
  ActionOutcome outcome;
  // How the run failed; none when it succeeded (a dry run: the action would go ahead).
  std::optional<Error> error;
  std::chrono::milliseconds duration{0};
};

// The name a script matches an error's kind by, e.g. "already_registered".
std::string_view ErrorKindName(ErrorKind kind);

// The document, ASCII-only and ending with a line end. Its form is described by
// docs/action-result.schema.json.
std::string RenderActionResultJson(const ActionResult& result);

// A dry run's closing lines: what the action would register and remove, and whether vsphere-ui
// would be restarted.
std::string DryRunPlanText(const ActionOutcome& outcome);

}  // namespace brivane
