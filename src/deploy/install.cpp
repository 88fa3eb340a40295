#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/text.h"
#include "deploy/deployer.h"

namespace brivane {

bool IsProductKey(std::string key) {
  constexpr std::string_view kProductWord = "brivane";
  return AsciiLower(key).find(kProductWord) != std::string::npos;
}

Result<void> Deployer::Install(const Context& ctx) {
  Log->Print("[Server] Trying to communicate with server " + settings_.vcenter_address + "...");
  if (auto answered = CheckVcenterAnswers(ctx); !answered) {
    Log->Error("There is a problem while trying to communicate with vCenter", {answered.error()});
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n");
    return answered;
  }
  Log->Print("OK\n");

  TRY(CheckOnline(ctx));
  Log->Print("[Server] Communication with vCenter...OK\n");

  if (auto registered = RegisterNewExtension(ctx); !registered) {
    Log->Error("A problem occurred while trying to communicate with vCenter.");
    return registered;
  }
  TRY(RestartAndWait(ctx));
  return CheckOnline(ctx);
}

// Looks the current key up only to learn that the session works before anything else is asked:
// whether an extension of the product is registered is decided by RegisterNewExtension, whose
// list also holds the legacy key and other vendors' keys.
Result<void> Deployer::CheckVcenterAnswers(const Context& ctx) {
  if (!client_) return Fail("No client found");
  auto manager = ExtensionManager();
  if (!manager) {
    Log->Error("Failed to get extension manager", {manager.error()});
    return Fail(std::move(manager).error());
  }
  TRY(client_->FindExtension(ctx, *manager, kPluginKey));
  return {};
}

Result<void> Deployer::RegisterNewExtension(const Context& ctx) {
  TRY_ASSIGN(ManagedObjectReference manager, ExtensionManager());

  // A list that cannot be read counts as empty: the registration below is the real test.
  auto extensions = client_->ExtensionList(ctx, manager);
  if (extensions &&
      std::any_of(extensions->begin(), extensions->end(), [](const Extension& e) { return IsProductKey(e.key); }))
    return Fail("MultipleVCenterBrivanePluginFoundException");

  // Install has checked the package source, so this is the package it found: the index is not
  // read again.
  TRY_ASSIGN(PluginPackage package, package_source_.Locate(ctx, client_.get()));
  Log->Print("Downloading for URL... " + package.url + "\n");
  // Never a record without a thumbprint, nor with one that nothing vouches for.
  TRY_ASSIGN(std::string thumbprint, PackageThumbprint(package.url, package_source_.FromDownloadSite()));
  Extension extension = CreateExtension(package.url, package.version, thumbprint);
  Log->Print("Created extension\n");
  if (auto registered = client_->RegisterExtension(ctx, manager, extension); !registered) {
    Log->Error("Failed to register extension:", {registered.error()});
    return Fail("Failed to communicate with vCenter");
  }
  registered_ = true;
  Log->Print("Registered extension\n");
  return {};
}

}  // namespace brivane
