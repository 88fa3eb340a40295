#pragma once
// Entry point and run flow: options, banner, settings, dispatch to one action.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/action_result.h"
#include "base/clock.h"
#include "base/error.h"
#include "deploy/settings.h"

namespace brivane {

// Clock and timings of a run; the end-to-end build shortens the waits.
struct RunEnv {
  Clock* clock = &RealClock();
  Timings timings = Timings::Default();
};

// An install, uninstall or upgrade (or its dry run) that succeeded: what the run's last line sums up.
struct FinishedAction {
  LifecycleAction action;
  ActionOutcome outcome;
  bool dry_run = false;
  std::string vcenter_address;  // as the run used it, normalised
};

struct RunFlow {
  // The command line as invoked (the program path first) and the run's clock and waits.
  std::vector<std::string> args;
  RunEnv env;
  // The status of a run that ends without an error: 3 when the troubleshoot report found a problem.
  int exit_status = 0;
  // With -json and an action: the result, which the run fills as it goes.
  std::optional<ActionResult> action_result;
  // The run's settings once read: what the result names, and the secrets it must not show.
  std::shared_ptr<const Settings> settings;
  // Whether the settings passed their checks: only then does the result name the vCenter
  // address, as a refused one may hold a password.
  bool settings_checked = false;
  // When the run began, on the steady clock: what its duration counts from.
  std::chrono::steady_clock::time_point started{};
  // Set once an action has succeeded.
  std::optional<FinishedAction> finished;

  // One run. Ends the process itself on a bad command line (status 2), a help request
  // (status 0) or a fatal log (status 1).
  Result<void> HandleOptions();
};

// The help text.
void ShowMessage();

// Builds the logger and runs the flow on the command line (the program path first, as
// CommandLineArguments gives it); ends the process with status 0, 1 or 3 (or 2 from the option
// parser) without waiting for background threads, so it never returns.
int Main(std::vector<std::string> args, RunEnv env);

}  // namespace brivane
