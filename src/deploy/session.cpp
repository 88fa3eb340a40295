#include <string>
#include <utility>

#include "deploy/deployer.h"
#include "logging/log.h"
#include "vsphere/read_only_client.h"

namespace brivane {

void EndSession(std::string_view what, const std::function<Result<void>(const Context&)>& logout) {
  Context closing(kLogoutLimit);
  if (auto ended = logout(closing); !ended)
    Log->Debug("Failed to log out of the " + std::string(what) + " session: " + ended.error().Explained());
}

Deployer::Deployer(const Settings& settings, std::unique_ptr<VimClient> client, Clock& clock,
                   const Timings& timings, PackageServerTrust package_trust, Error login_failure)
    : settings_(settings),
      client_(std::move(client)),
      clock_(clock),
      timings_(timings),
      package_trust_(std::move(package_trust)),
      package_source_(settings.package_server, settings.version),
      login_failure_(std::move(login_failure)) {}

void Deployer::DryRun(bool dry) {
  if (dry && !dry_run_) client_ = ReadOnlyVimClient(std::move(client_));
  dry_run_ = dry;
}

Result<ManagedObjectReference> Deployer::ExtensionManager() const {
  if (!client_) return Fail(NoClient());
  if (!client_->Content().extensionManager)
    return Fail("product/version specific feature not supported by target");
  return *client_->Content().extensionManager;
}

void Deployer::holdInterrupts() {
  if (!interrupts_ || hold_.Registered()) return;
  // The action holds copies of what it uses: once it awaits the run's end, the deployer may go.
  hold_ = interrupts_->OnInterrupt([stop = stop_run_, interrupts = interrupts_, limit = WindDownLimit()] {
    if (stop) stop();
    (void)interrupts->AwaitExit(limit);
  });
}

}  // namespace brivane
