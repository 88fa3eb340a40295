#pragma once
// The plug-in's lifecycle in vCenter: install, uninstall and upgrade through one logged-in session.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "deploy/action_outcome.h"
#include "deploy/package_source.h"
#include "deploy/settings.h"
#include "logging/wait_display.h"
#include "system/dial.h"
#include "system/interrupt_signals.h"
#include "tls/trust_store.h"
#include "vsphere/client.h"

namespace brivane {

inline constexpr const char* kPluginKey = "com.brivane.brn";
inline constexpr const char* kLegacyPluginKey = "com.marlowick.brivane";
// Marks any extension of the product, under whichever key or vendor it was registered: the
// lower-cased key holds the product word.
bool IsProductKey(std::string key);

// The message of the error an install ends with when an extension of the product is registered.
inline constexpr std::string_view kAlreadyRegistered = "MultipleVCenterBrivanePluginFoundException";

// The type vCenter registers a local plug-in of the vSphere Client under, for its package and server.
inline constexpr const char* kLocalPluginType = "vsphere-client-serenity";
// vsphere-ui in vCenter's REST API: its state, and its restart below it.
inline constexpr const char* kVsphereUiServicePath = "/rest/vcenter/services/vsphere-ui";
// vCenter's service states are single words ("STARTING"): a longer text in a status answer is cut
// to this many characters wherever it is shown.
inline constexpr std::size_t kServiceStateTextLimit = 64;

inline constexpr const char* kRestartMessage = "Restarting the vCenter UI service (vsphere-ui)";

// The bound on putting back what an upgrade removed, and on ending a session at the end of a run:
// each gets a fresh context of its own, as the run's may have been cancelled by an interrupt.
inline constexpr std::chrono::milliseconds kRestoreLimit{30000};
inline constexpr std::chrono::milliseconds kLogoutLimit{5000};

// Ends a session at the end of its use, best effort: logout gets a fresh context bounded by
// kLogoutLimit; a failure changes nothing the run did and is only logged at DEBUG. what names
// the session in that line ("vCenter", "REST").
void EndSession(std::string_view what, const std::function<Result<void>(const Context&)>& logout);

// How the package server's certificate is judged before vCenter is told to pin it.
struct PackageServerTrust {
  // The CAs that may vouch for it (the system store and caFile); null: none.
  std::shared_ptr<const TrustStore> trust_store;
  // Development mode: the thumbprint of the certificate the tool's own server presents, known
  // without a probe. Empty otherwise.
  std::string development_thumbprint;
};

// The records the action has removed and not yet registered again (nor replaced by a new
// version). Shared with what an upgrade says should a second interrupt end it before they are put
// back, which reads them on the signal watcher's thread.
class RecordsNotPutBack {
 public:
  void Set(std::vector<Extension> records) {
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
  }
  std::vector<Extension> Get() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Extension> records_;
};

// One run's deployment: every action goes through the vSphere session handed in. A null client
// (the login failed, and said why) makes every action fail with "No client found".
class Deployer {
 public:
  // The settings are read, never changed, and must outlive the deployer; so must the clock.
  // login_failure: why there is no client. Its text is the reason of "No client found", and its
  // kind that error's kind.
  Deployer(const Settings& settings, std::unique_ptr<VimClient> client, Clock& clock, const Timings& timings,
           PackageServerTrust package_trust, Error login_failure = {});

  Result<void> Install(const Context& ctx);
  // upgrade: remove without restarting vsphere-ui, as the install that follows restarts it.
  Result<void> Uninstall(const Context& ctx, bool upgrade);
  // Checks the new version first, removes the registered one, installs; when the new record
  // cannot be registered, registers the removed records again as vCenter held them.
  Result<void> Upgrade(const Context& ctx);

  // The steps below are the actions' own, public for their tests.

  // The package source answers with a package URL; prints the connectivity line or logs why not.
  Result<void> CheckOnline(const Context& ctx);
  // The thumbprint vCenter will pin for the package server: the development server's own, or
  // read from the package URL's host and port and checked (trust store, serverThumbprint).
  // An error means nothing may be registered.
  Result<std::string> PackageThumbprint(const std::string& package_url, bool from_download_site);
  Extension CreateExtension(const std::string& package_url, const std::string& version,
                            const std::string& thumbprint) const;
  // Restarts vsphere-ui, waits until it runs and hands the plug-in its settings, waiting for
  // the plug-in too after a registration. Without the restart (SkipRestart), only hands the
  // settings over, as soon as the plug-in takes them. what_changed ("registered",
  // "unregistered") says in a failure what happened to the extension before.
  Result<void> RestartAndWait(const Context& ctx, std::string_view what_changed = "registered");

  // vCenter 7.0 and later pick a change of the registration up by themselves: then vsphere-ui
  // may be left running, which logs no vSphere Client user out. Refused on older releases.
  void SkipRestart(bool skip) { skip_restart_ = skip; }
  // Where the waits show how long they have taken (nothing by default).
  void ShowWaitsOn(WaitDisplay& display) { wait_display_ = &display; }
  // A dry run makes every check of its action (the login, the registrations, the package source
  // and its certificate, the vCenter release) and changes nothing: no registration is made or
  // removed, vsphere-ui is not restarted and no settings are handed over. Outcome() then says
  // what the action would do.
  // The client is then a read-only one: a call that would change vCenter fails unsent.
  void DryRun(bool dry);

  // What the action did so far, or in a dry run would do.
  const ActionOutcome& Outcome() const { return outcome_; }
  // vCenter's about info, as the login read it; null without a client.
  const AboutInfo* VcenterAbout() const { return client_ ? &client_->Content().about : nullptr; }

  // How an interrupt is taken once an action has begun to change the registration (the first
  // removal, or the registration): stop_run cancels the context the action runs under, so that
  // it stops after the step in progress, an upgrade puts back what it removed, and the run says
  // where the extension stands; the end by the signal waits for the run's end meanwhile, up to
  // WindDownLimit(). Before that first change, and without this call, an interrupt ends the
  // process where it stands, as nothing needs to be put right.
  void StopOnInterrupt(Interrupts& interrupts, std::function<void()> stop_run) {
    interrupts_ = &interrupts;
    stop_run_ = std::move(stop_run);
  }
  // How long an interrupt lets the run go on: the vCenter calls it lets finish (the lookups and
  // removals of both keys), the restore and the two logouts.
  std::chrono::milliseconds WindDownLimit() const {
    return timings_.request_limit * 4 + kRestoreLimit + kLogoutLimit * 2;
  }

 private:
  Result<ManagedObjectReference> ExtensionManager() const;
  // "no version found": the download index names no package.
  Error NoVersionFound() const;
  // "No client found", with the reason the login gave.
  Error NoClient() const { return Error{"No client found", login_failure_.kind, login_failure_.Explained()}; }
  // What an action stopped by an interrupt ends with.
  static Error Interrupted() { return Error{"Interrupted", ErrorKind::Cancelled}; }
  // From here on an interrupt lets the action finish its step and say where it stands (see
  // StopOnInterrupt). Once an interrupt has come, this does not return: the process ends.
  void holdInterrupts();

  // Install
  Result<void> CheckVcenterAnswers(const Context& ctx);
  Result<void> RegisterNewExtension(const Context& ctx);
  Result<std::string> ReadPackageThumbprint(const std::string& package_url, bool from_download_site);

  // Uninstall and upgrade
  // vCenter's port 80 answers; the connection is held by the caller.
  Result<TcpConnection> ReachVcenter();
  Result<ManagedObjectReference> ManagerForRemoval();
  // Removes the current and the legacy key (a dry run only looks them up); removed receives each
  // record removed, or that would be.
  Result<bool> RemoveRegistrations(const ManagedObjectReference& manager, std::vector<Extension>& removed);
  Result<void> CheckBeforeUpgrade(const Context& ctx, const ManagedObjectReference& manager);
  Result<void> RegisterAgain(const Context& ctx, const ManagedObjectReference& manager,
                             const std::vector<Extension>& removed);
  // What vCenter lacks now, for the words said should a second interrupt end the upgrade.
  void notePutBack() const { not_put_back_->Set(registered_ ? std::vector<Extension>() : outcome_.removed); }
  // Under a fresh context bounded by kRestoreLimit, whatever became of the run's.
  Result<void> RestorePrevious(const ManagedObjectReference& manager, const std::vector<Extension>& removed);

  // Before anything changes: -no-restart needs vCenter 7.0; a release that no longer supports
  // local plug-ins gets a warning before a registration.
  Result<void> CheckVcenterRelease(bool registers);

  // Restart and hand-off. A wait's deadline is on the steady clock; since: when the wait began
  // (the restart, or the registration without one).
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Polls until vsphere-ui reports it has started; last_state receives the state it reported last.
  Result<void> WaitForVsphereUi(const Context& ctx, RestClient& rest, SteadyTime since, SteadyTime deadline,
                                std::string_view what_changed, std::string& last_state);
  // An interrupt ends a wait: the display is taken off and the waiting line ends.
  Result<void> waitInterrupted();
  // Whether less than half the time from since to deadline has passed.
  bool inFirstHalf(SteadyTime since, SteadyTime deadline);
  // After a registration, tries again while the plug-in is not there yet; once otherwise.
  Result<void> HandOverSettings(const Context& ctx, RestClient& rest, SteadyTime since, SteadyTime deadline,
                                std::string_view what_changed, const std::string& vsphere_ui_state);

  const Settings& settings_;
  std::unique_ptr<VimClient> client_;
  Clock& clock_;
  Timings timings_;
  PackageServerTrust package_trust_;
  PackageSource package_source_;
  // Set once RegisterExtension has succeeded in this run: an upgrade then has nothing to restore.
  bool registered_ = false;
  std::chrono::steady_clock::time_point registered_at_;
  bool skip_restart_ = false;
  bool dry_run_ = false;
  ActionOutcome outcome_;
  bool release_warned_ = false;
  WaitDisplay* wait_display_ = &NoWaitDisplay();
  Error login_failure_;
  // The package URL whose thumbprint was read and accepted in this run, and that thumbprint: an
  // upgrade checks it before it removes anything and registers it after.
  std::string checked_package_url_;
  std::string checked_thumbprint_;
  Interrupts* interrupts_ = nullptr;
  std::function<void()> stop_run_;
  // What vCenter lacks until it is put back (see RecordsNotPutBack).
  std::shared_ptr<RecordsNotPutBack> not_put_back_ = std::make_shared<RecordsNotPutBack>();
  // Last: removed first, while what its action used is still there.
  Interrupts::Action hold_;
};

}  // namespace brivane
