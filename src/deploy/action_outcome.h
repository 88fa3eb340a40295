#pragma once
// What an install, uninstall or upgrade did to vCenter, or, in a dry run, would do: what a
// machine-readable result reports and a dry run's plan shows.
#include <optional>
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

}  // namespace brivane
