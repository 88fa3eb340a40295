#include "dial.h"
#include "log_adapter.h"
#include "plugin.h"
#include "url.h"

namespace brivane {
namespace {

// Removes the extension under one key; (false, no error) when none is registered there.
Result<bool> unregister(const Context& ctx, VimClient& client, const ManagedObjectReference& manager,
                        const std::string& key) {
  auto found = client.FindExtension(ctx, manager, key);
  if (!found) {
    Log->Error(found.error());
    return Fail(std::move(found).error());
  }
  if (!*found) return false;
  Log->Print("[Server] vCenter: uninstalling vCenter Brivane Plugin version " + (*found)->version +
             " registered as " + key + "...");
  if (auto removed = client.UnregisterExtension(ctx, manager, key); !removed) {
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n");
    Log->Errorln("There is a problem communicating with vCenter, please check if the services are alive.",
                 {removed.error()});
    return Fail(std::move(removed).error());
  }
  Log->Print("OK\n");
  return true;
}

}  // namespace

Result<void> VCenterBrivanePlugin::Uninstall(const Context& ctx, bool upgrade) {
  Log->Print("[Server] Trying to communicate with server " + Confs->Uri + "...");
  auto url = ParseUrl(Confs->Uri);
  if (!url) {
    Log->Error(url.error());
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter - wrong URL\n");
    return Fail(std::move(url).error());
  }
  // Held open, untouched, until the uninstall ends: vCenter must stay reachable throughout.
  auto reachable = DialTcp(url->String() + ":80", Env.timings.reachability_limit);
  if (!reachable) {
    Log->Error(reachable.error());
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n");
    return Fail(std::move(reachable).error());
  }
  Log->Print("OK\n");

  if (!Client) return Fail("No client found");
  auto manager = ExtensionManager();
  if (!manager) {
    Log->Error(manager.error());
    return Fail(std::move(manager).error());
  }
  bool removed_any = false;
  for (const char* key : {PLUGIN_KEY, LEGACY_PLUGIN_KEY}) {
    TRY_ASSIGN(bool removed, unregister(ctx, *Client, *manager, key));
    removed_any = removed_any || removed;
  }
  if (!removed_any) {
    Log->Print("[Server] vCenter: no plugins available to uninstall.\n");
    return {};
  }
  if (upgrade) return {};
  return RestartAndWait(ctx);
}

Result<void> VCenterBrivanePlugin::Upgrade(const Context& ctx) {
  TRY(Uninstall(ctx, true));
  return Install(ctx);
}

}  // namespace brivane
