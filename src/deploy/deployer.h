#pragma once
// The deployment object: the logged-in vCenter session and the plug-in lifecycle on it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/dial.h"
#include "deploy/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "deploy/package_source.h"
#include "base/trust_store.h"
#include "vsphere/client.h"

namespace brivane {

inline constexpr const char* PLUGIN_KEY = "com.brivane.brn";
inline constexpr const char* LEGACY_PLUGIN_KEY = "com.marlowick.brivane";
// Marks any extension of the product, under whichever key or vendor it was registered: the
// lower-cased key holds the product word.
bool IsProductKey(std::string key);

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
  // The CAs trusted for vCenter and the package server (system store and caFile).
  std::shared_ptr<const TrustStore> Trust;
  // Development mode: the thumbprint of the certificate the tool's own server presents.
  std::string PackageServerThumbprint;
  // Set once RegisterExtension has succeeded in this run.
  bool Registered = false;
  // The package URL whose thumbprint was read and accepted in this run, and that thumbprint: an
  // upgrade checks it before it removes anything and registers it after.
  std::string CheckedPackageUrl;
  std::string CheckedThumbprint;

  // Session
  std::unique_ptr<VimClient> CreateClient(const Context& ctx);
  Result<ManagedObjectReference> ExtensionManager() const;

  // Install
  Result<void> Install(const Context& ctx);
  Result<void> FindPlugin(const Context& ctx);
  Result<void> FindPluginVersion(const Context& ctx);
  Result<void> CheckOnline(const Context& ctx, PluginLocation& location);
  // The thumbprint vCenter will pin for the package server: the development server's own, or
  // read from the package URL's host and port and checked (trust store, serverThumbprint).
  // An error means nothing may be registered.
  Result<std::string> PackageThumbprint(const std::string& package_url, bool from_download_site);
  Result<std::string> ReadPackageThumbprint(const std::string& package_url, bool from_download_site);
  Extension CreateExtension(const std::string& package_url, const std::string& version,
                            const std::string& thumbprint);

  // Uninstall and upgrade
  Result<void> Uninstall(const Context& ctx, bool upgrade);
  // Checks the new version first, removes the registered one, installs; when the new record
  // cannot be registered, registers the removed records again as vCenter held them.
  Result<void> Upgrade(const Context& ctx);
  // vCenter's port 80 answers; the connection is held by the caller.
  Result<TcpConnection> ReachVcenter();
  Result<ManagedObjectReference> ManagerForRemoval();
  // Removes the current and the legacy key; removed receives each record removed.
  Result<bool> RemoveRegistrations(const Context& ctx, const ManagedObjectReference& manager,
                                   std::vector<Extension>& removed);
  Result<void> CheckBeforeUpgrade(const Context& ctx, const ManagedObjectReference& manager);
  Result<void> RegisterAgain(const Context& ctx, const ManagedObjectReference& manager,
                             const std::vector<Extension>& removed);
  Result<void> restorePrevious(const Context& ctx, const ManagedObjectReference& manager,
                               const std::vector<Extension>& removed);

  // Restart and hand-off. what_changed ("registered", "unregistered") says in the give-up
  // message what happened to the extension before vsphere-ui failed to come back.
  Result<void> RestartAndWait(const Context& ctx, std::string_view what_changed = "registered");
};

// Never fails: a failed session leaves Client empty and the action reports "No client found".
std::unique_ptr<VCenterBrivanePlugin> CreatePlugin(const Context& ctx, std::shared_ptr<ConfFile> settings,
                                                   RunEnv env = {},
                                                   std::shared_ptr<const TrustStore> trust = nullptr);

}  // namespace brivane
