#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "deploy/deployer.h"
#include "deploy/vcenter_release.h"
#include "logging/log.h"

namespace brivane {

bool IsProductKey(std::string key) {
  constexpr std::string_view kProductWord = "brivane";
  return AsciiLower(key).find(kProductWord) != std::string::npos;
}

namespace {

// An extension of the product is registered already: the exception's name stays the message,
// which scripts look for; the reason says in words which one and what to run.
Error alreadyRegistered(const Extension& found) {
  std::string what = "vCenter Brivane Plugin version " + EscapeText(found.version) +
                     " is already registered as " + EscapeText(found.key);
  if (found.key == kPluginKey || found.key == kLegacyPluginKey)
    what += ": vcenter-brivane -upgrade reinstalls it and vcenter-brivane -uninstall removes it";
  else
    what += ", a key this tool does not remove: unregister it in vCenter, then install again";
  return Error{std::string(kAlreadyRegistered), ErrorKind::AlreadyRegistered, what};
}

}  // namespace

Result<void> Deployer::CheckVcenterRelease(bool registers) {
  if (!client_) return {};  // the action itself says there is no client
  const std::string& version = client_->Content().about.version;
  const auto release = ParseVcenterRelease(version);
  if (skip_restart_ && !(release && DeploysPluginsWithoutRestart(*release)))
    return Fail(Error{"-no-restart needs vCenter 7.0 or later", ErrorKind::Failure,
                      "this vCenter is " + (version.empty() ? std::string("of an unknown version") : EscapeText(version)) +
                          ", whose vSphere Client deploys a plug-in only when vsphere-ui restarts: run again "
                          "without -no-restart; nothing was changed"});
  if (registers && release && LocalPluginsUnsupported(*release) && !release_warned_) {
    release_warned_ = true;
    Log->Warn("vCenter " + EscapeText(version) + ": " + kLocalPluginsEnd);
  }
  return {};
}

Result<void> Deployer::Install(const Context& ctx) {
  TRY(CheckVcenterRelease(true));
  Log->Print("[Server] Trying to communicate with server " + settings_.vcenter_address + "...");
  if (auto answered = CheckVcenterAnswers(ctx); !answered) {
    // An upgrade interrupted after its removal: it says so itself, and puts the removed records back.
    if (ctx.Done()) {
      Log->Print("INTERRUPTED\n");
      return Fail(Interrupted());
    }
    Log->Error("There is a problem while trying to communicate with vCenter", {answered.error()});
    Log->Print("ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n");
    return answered;
  }
  Log->Print("OK\n");

  TRY(CheckOnline(ctx));
  Log->Print("[Server] Communication with vCenter...OK\n");

  if (auto registered = RegisterNewExtension(ctx); !registered) {
    // A registration found is no failure to communicate: its own line (the fatal one) says so;
    // nor is an interrupt.
    if (registered.error().kind != ErrorKind::AlreadyRegistered && registered.error().kind != ErrorKind::Cancelled)
      Log->Error("A problem occurred while trying to communicate with vCenter.", {registered.error()});
    return registered;
  }
  outcome_.restarts_vsphere_ui = !skip_restart_;
  if (dry_run_) return {};
  TRY(RestartAndWait(ctx));
  if (auto online = CheckOnline(ctx); !online)
    return Fail(
        WithMoreReason(std::move(online).error(),
                       "the extension " + std::string(kPluginKey) +
                           " is registered, vsphere-ui restarted and the plug-in received its settings, "
                           "but the package server did not answer afterwards: once it answers, run "
                           "vcenter-brivane -upgrade if the plug-in does not show"));
  return {};
}

// Looks the current key up only to learn that the session works before anything else is asked:
// whether an extension of the product is registered is decided by RegisterNewExtension, whose
// list also holds the legacy key and other vendors' keys.
Result<void> Deployer::CheckVcenterAnswers(const Context& ctx) {
  if (!client_) return Fail(NoClient());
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

  // A list that cannot be read counts as empty: the registration below is the real test. What an
  // upgrade's dry run would have removed by now is still registered, and does not count.
  if (auto extensions = client_->ExtensionList(ctx, manager)) {
    auto found = std::find_if(extensions->begin(), extensions->end(), [this](const Extension& e) {
      return IsProductKey(e.key) &&
             !(dry_run_ && std::any_of(outcome_.removed.begin(), outcome_.removed.end(),
                                       [&](const Extension& gone) { return gone.key == e.key; }));
    });
    if (found != extensions->end()) return Fail(alreadyRegistered(*found));
  }

  // Install has checked the package source, so this is the package it found: the index is not
  // read again.
  TRY_ASSIGN(PluginPackage package, package_source_.Locate(ctx, client_.get()));
  Log->Print("Downloading for URL... " + EscapeText(package.url) + "\n");
  // Never a record without a thumbprint, nor with one that nothing vouches for.
  TRY_ASSIGN(std::string thumbprint, PackageThumbprint(package.url, package_source_.FromDownloadSite()));
  Extension extension = CreateExtension(package.url, package.version, thumbprint);
  Log->Print("Created extension\n");
  if (dry_run_) {
    outcome_.registered = std::move(extension);
    return {};
  }
  holdInterrupts();
  // Interrupted meanwhile (an upgrade that has removed the registered records): nothing more changes.
  if (ctx.Done()) return Fail(Interrupted());
  // Once sent, the registration is seen through to its answer, within the request's own limit:
  // cut short, it would leave unknown whether vCenter holds the record.
  Context whole;
  if (auto registered = client_->RegisterExtension(whole, manager, extension); !registered) {
    Log->Error("Failed to register extension:", {registered.error()});
    return Fail(Because("Failed to communicate with vCenter", registered.error()));
  }
  registered_ = true;
  notePutBack();  // the new version stands in for what an upgrade removed
  registered_at_ = clock_.SteadyNow();
  outcome_.registered = std::move(extension);
  outcome_.did_register = true;
  outcome_.changed = true;
  Log->Print("Registered extension\n");
  return {};
}

}  // namespace brivane
