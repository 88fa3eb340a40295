#pragma once
// The deployment object: the logged-in vCenter session and the plug-in lifecycle on it.
#include <memory>
#include <string>

#include "clock.h"
#include "conf.h"
#include "context.h"
#include "error.h"
#include "structs.h"
#include "vcenter.h"

namespace brivane {

inline constexpr const char* PLUGIN_KEY = "com.brivane.brn";
inline constexpr const char* LEGACY_PLUGIN_KEY = "com.marlowick.brivane";
inline constexpr const char* RESTART_MESSAGE = "Restarting the vCenter UI service (vsphere-ui)";

// Clock and timings of a run; tests shorten the waits.
struct RunEnv {
  Clock* clock = &RealClock();
  Timings timings = Timings::Default();
};

struct VCenterBrivanePlugin {
  std::shared_ptr<PluginLocation> Location;
  std::shared_ptr<ConfFile> Confs;
  std::unique_ptr<VimClient> Client;
  bool Manager = false;  // the session manager was reached (set even when the login failed)
  RunEnv Env;

  // Session
  std::unique_ptr<VimClient> CreateClient(const Context& ctx);
  Result<ManagedObjectReference> ExtensionManager() const;

  // Install
  Result<void> Install(const Context& ctx);
  Result<void> FindPlugin(const Context& ctx);
  Result<void> FindPluginVersion(const Context& ctx);
  Result<void> CheckOnline(const Context& ctx, PluginLocation& location);
  Extension CreateExtension(const std::string& package_url, const std::string& version);

  // Uninstall and upgrade
  Result<void> Uninstall(const Context& ctx, bool upgrade);
  Result<void> Upgrade(const Context& ctx);

  // Restart and hand-off
  Result<void> RestartAndWait(const Context& ctx);
};

// Never fails: a failed session leaves Client empty and the action reports "No client found".
std::unique_ptr<VCenterBrivanePlugin> CreatePlugin(const Context& ctx, std::shared_ptr<ConfFile> settings,
                                                   RunEnv env = {});

}  // namespace brivane
