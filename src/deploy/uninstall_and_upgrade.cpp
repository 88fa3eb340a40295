#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "deploy/deployer.h"
#include "logging/log.h"
#include "system/dial.h"

namespace brivane {
namespace {

// Removes the extension under one key; (false, no error) when none is registered there. The
// record removed is appended to removed, as vCenter sent it. before_removal runs just before the
// removal is asked for. A dry run only looks the key up, and appends what it would remove.
Result<bool> unregister(const Context& ctx, VimClient& client, const ManagedObjectReference& manager,
                        const std::string& key, std::vector<Extension>& removed,
                        const std::function<void()>& before_removal, bool dry_run) {
  auto found = client.FindExtension(ctx, manager, key);
  if (!found) {
    Log->Error(found.error());
    return Fail(std::move(found).error());
  }
  if (!*found) return false;
  if (dry_run) {
    removed.push_back(std::move(**found));
    return true;
  }
  Log->Print("[Server] vCenter: uninstalling vCenter Brivane Plugin version " +
             EscapeText((*found)->version) + " registered as " + EscapeText(key) + "...");
  before_removal();
  if (auto unregistered = client.UnregisterExtension(ctx, manager, key); !unregistered) {
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n");
    Log->Error("There is a problem communicating with vCenter, please check if the services are alive.",
               {unregistered.error()});
    return Fail(std::move(unregistered).error());
  }
  Log->Print("OK\n");
  removed.push_back(std::move(**found));
  return true;
}

// The last words of an upgrade that a second interrupt ends before what it removed is put back.
void sayWhatIsNotPutBack(const std::vector<Extension>& missing) {
  if (missing.empty()) return;
  std::string records;
  for (const Extension& e : missing) {
    records += (records.empty() ? "" : " and ") + EscapeText(e.key) + " version " + EscapeText(e.version);
    if (!e.server.empty()) records += " (package " + EscapeText(e.server.front().url) + ")";
  }
  Log->Error("The run was ended before the previous registration was put back: vCenter no longer holds " +
             records + ". Run vcenter-brivane -install to register the plug-in again, in the version its package "
             "server offers now");
}

// Every key the upgrade removes; any other key of the product would make its install refuse.
bool isRemovedByUpgrade(const std::string& key) { return key == kPluginKey || key == kLegacyPluginKey; }

}  // namespace

Result<TcpConnection> Deployer::ReachVcenter() {
  Log->Print("[Server] Trying to communicate with server " + settings_.vcenter_address + "...");
  auto url = ParseUrl(settings_.vcenter_address);
  if (!url) {
    Log->Error(url.error());
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter - wrong URL\n");
    return Fail(std::move(url).error());
  }
  auto reachable = DialTcp(url->String() + ":80", timings_.reachability_limit);
  if (!reachable) {
    Log->Error(reachable.error());
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n");
    return Fail(std::move(reachable).error());
  }
  Log->Print("OK\n");
  return reachable;
}

Result<ManagedObjectReference> Deployer::ManagerForRemoval() {
  if (!client_) return Fail(NoClient());
  auto manager = ExtensionManager();
  if (!manager) {
    Log->Error(manager.error());
    return Fail(std::move(manager).error());
  }
  return manager;
}

// The lookups and removals are seen through to the end, each within its request's limit, even
// once an interrupt has come: a removal cut short would leave unknown whether vCenter still holds
// the record, which an upgrade must be able to put back.
Result<bool> Deployer::RemoveRegistrations(const ManagedObjectReference& manager, std::vector<Extension>& removed) {
  Context whole;
  bool removed_any = false;
  for (const char* key : {kPluginKey, kLegacyPluginKey}) {
    auto gone = unregister(whole, *client_, manager, key, removed, [this] { holdInterrupts(); }, dry_run_);
    outcome_.removed = removed;
    notePutBack();
    outcome_.changed = outcome_.changed || (!dry_run_ && !removed.empty());
    if (!gone) return gone;
    removed_any = removed_any || *gone;
  }
  if (!removed_any) Log->Print("[Server] vCenter: no plugins available to uninstall.\n");
  return removed_any;
}

Result<void> Deployer::Uninstall(const Context& ctx, bool upgrade) {
  if (!upgrade) TRY(CheckVcenterRelease(false));
  // Held open, untouched, until the uninstall ends: vCenter must stay reachable throughout.
  TRY_ASSIGN(TcpConnection reachable, ReachVcenter());
  TRY_ASSIGN(ManagedObjectReference manager, ManagerForRemoval());
  std::vector<Extension> removed;
  TRY_ASSIGN(bool removed_any, RemoveRegistrations(manager, removed));
  if (!removed_any || upgrade) return {};
  outcome_.restarts_vsphere_ui = !skip_restart_;
  if (dry_run_) return {};
  if (skip_restart_) {
    // The settings would only reach the plug-in being removed: nothing is left to do.
    Log->Print("[Server] vsphere-ui is not restarted (-no-restart): the vSphere Client removes the plug-in by "
               "itself; refresh the browser to see it gone\n");
    return {};
  }
  return RestartAndWait(ctx, "unregistered");
}

Result<void> Deployer::CheckBeforeUpgrade(const Context& ctx, const ManagedObjectReference& manager) {
  Log->Print("[Server] Checking the new version before the registered one is removed\n");
  // A list that cannot be read counts as empty, as in the install: its registration is the test.
  if (auto extensions = client_->ExtensionList(ctx, manager)) {
    for (const auto& e : *extensions) {
      if (IsProductKey(e.key) && !isRemovedByUpgrade(e.key)) {
        Log->Error("Another extension of the product is registered, as " + EscapeText(e.key) +
                   "; the upgrade would not remove it and could not install: nothing was removed");
        return Fail(Error{std::string(kAlreadyRegistered), ErrorKind::AlreadyRegistered,
                          "another extension of the product is registered, as " + EscapeText(e.key)});
      }
    }
  }
  TRY_ASSIGN(PluginPackage package, package_source_.Locate(ctx, client_.get()));
  if (package.url.empty()) {
    Error none = NoVersionFound();
    Log->Error("[Server failure]: there is no connectivity with", {none});
    return Fail(std::move(none));
  }
  TRY(PackageThumbprint(package.url, package_source_.FromDownloadSite()));
  Log->Print("[Server] The new version " + EscapeText(package.version) + " can be registered from " +
             EscapeText(package.url) + "\n");
  return {};
}

Result<void> Deployer::RegisterAgain(const Context& ctx, const ManagedObjectReference& manager,
                                     const std::vector<Extension>& removed) {
  Result<void> outcome;
  for (const auto& extension : removed) {
    Log->Print("[Server] vCenter: registering vCenter Brivane Plugin version " +
               EscapeText(extension.version) + " again as " + EscapeText(extension.key) + "...");
    if (auto registered = client_->RegisterExtension(ctx, manager, extension); !registered) {
      Log->Print("ERROR\n");
      Log->Error(registered.error());
      if (outcome) outcome = Fail(std::move(registered).error());
      continue;
    }
    Log->Print("OK\n");
    std::erase_if(outcome_.removed, [&](const Extension& gone) { return gone.key == extension.key; });
    notePutBack();
  }
  return outcome;
}

Result<void> Deployer::Upgrade(const Context& ctx) {
  TRY(CheckVcenterRelease(true));
  // Should a second interrupt end the run while vCenter lacks what was removed, the console and
  // the run log still say what it was and how to put it back.
  Interrupts::Action last_words;
  if (interrupts_ && !dry_run_)
    last_words = interrupts_->OnCutShort([missing = not_put_back_] { sayWhatIsNotPutBack(missing->Get()); });
  std::vector<Extension> removed;
  ManagedObjectReference manager;
  {
    TRY_ASSIGN(TcpConnection reachable, ReachVcenter());
    TRY_ASSIGN(manager, ManagerForRemoval());
    // Everything that can be checked is checked before anything is removed.
    TRY(CheckBeforeUpgrade(ctx, manager));
    auto removal = RemoveRegistrations(manager, removed);
    if (!removal) {
      // A dry run's list holds what it would have removed: nothing was, so nothing is put back.
      if (!removed.empty() && !dry_run_) (void)RestorePrevious(manager, removed);
      return Fail(std::move(removal).error());
    }
  }
  // Interrupted during the removal: the install is not begun.
  auto installed = ctx.Done() ? Result<void>(Fail(Interrupted())) : Install(ctx);
  if (installed) return installed;
  if (ctx.Done()) {
    Log->Print(std::string("[Server] The upgrade was interrupted ") +
               (registered_        ? "after the new version was registered\n"
                : removed.empty() ? "before the new version was registered\n"
                                  : "before the new version was registered: the previous registration is put "
                                    "back\n"));
  }
  if (registered_ || removed.empty() || dry_run_) return installed;
  // The new record is not registered: vCenter must not be left without the plug-in.
  (void)RestorePrevious(manager, removed);
  return installed;
}

Result<void> Deployer::RestorePrevious(const ManagedObjectReference& manager, const std::vector<Extension>& removed) {
  // Whether the run's context was cancelled by an interrupt or not, the restore gets its own bound.
  Context restoring(kRestoreLimit);
  auto restored = RegisterAgain(restoring, manager, removed);
  if (restored)
    Log->Error("The upgrade failed; the previous registration was restored as vCenter held it");
  else
    Log->Error(
        "The upgrade failed and the previous registration could not be restored: run the upgrade or "
        "install again once the cause is fixed",
        {restored.error()});
  return restored;
}

}  // namespace brivane
