#include <algorithm>
#include <cctype>
#include <memory>

#include "base/log.h"
#include "deploy/deployer.h"

namespace brivane {

bool IsProductKey(std::string key) {
  constexpr std::string_view kProductWord = "brivane";
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key.find(kProductWord) != std::string::npos;
}

Result<void> VCenterBrivanePlugin::Install(const Context& ctx) {
  Log->Print("[Server] Trying to communicate with server " + Confs->Uri + "...");
  if (auto found = FindPlugin(ctx); !found) {
    Log->Error("There is a problem while trying to communicate with vCenter", {found.error()});
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n");
    return found;
  }
  Log->Print("OK\n");

  auto location = std::make_shared<PluginLocation>();
  location->Conf = Confs;
  TRY(CheckOnline(ctx, *location));
  Log->Print("[Server] Communication with vCenter...OK\n");
  Location = location;

  if (auto registered = FindPluginVersion(ctx); !registered) {
    Log->Error("A problem occurred while trying to communicate with vCenter.");
    return registered;
  }
  TRY(RestartAndWait(ctx));
  return CheckOnline(ctx, *location);
}

Result<void> VCenterBrivanePlugin::FindPlugin(const Context& ctx) {
  if (!Client) return Fail("No client found");
  auto manager = ExtensionManager();
  if (!manager) {
    Log->Error("Failed to get extension manager", {manager.error()});
    return Fail(std::move(manager).error());
  }
  TRY(Client->FindExtension(ctx, *manager, PLUGIN_KEY));
  return {};
}

Result<void> VCenterBrivanePlugin::FindPluginVersion(const Context& ctx) {
  if (!Client) return Fail("No client found");
  TRY_ASSIGN(ManagedObjectReference manager, ExtensionManager());

  // A list that cannot be read counts as empty: the registration below is the real test.
  auto extensions = Client->ExtensionList(ctx, manager);
  if (extensions &&
      std::any_of(extensions->begin(), extensions->end(), [](const Extension& e) { return IsProductKey(e.key); }))
    return Fail("MultipleVCenterBrivanePluginFoundException");

  auto package_url = Location->FetchLatestStableVersion(ctx, Client.get());
  if (!package_url) {
    Log->Print(
        "[IOException] There is a problem connecting to vCenter. Please check if the host is online and if the "
        "vsphere-ui service is working properly.\n");
    Log->Error("There is a problem communicating with vCenter, please check if vsphere-ui service is running.");
    return Fail(std::move(package_url).error());
  }
  Log->Print("Downloading for URL... " + *package_url + "\n");
  // Never a record without a thumbprint, nor with one that nothing vouches for.
  TRY_ASSIGN(std::string thumbprint, PackageThumbprint(*package_url, Location->FromDownloadSite()));
  Extension extension = CreateExtension(*package_url, Location->Version, thumbprint);
  Log->Print("Created extension\n");
  if (auto registered = Client->RegisterExtension(ctx, manager, extension); !registered) {
    Log->Error("Failed to register extension:", {registered.error()});
    return Fail("Failed to communicate with vCenter");
  }
  Registered = true;
  Log->Print("Registered extension\n");
  return {};
}

}  // namespace brivane
