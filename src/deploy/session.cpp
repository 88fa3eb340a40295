#include "deploy/deployer.h"

#include <utility>

namespace brivane {

Deployer::Deployer(const Settings& settings, std::unique_ptr<VimClient> client, Clock& clock,
                   const Timings& timings, PackageServerTrust package_trust, std::string no_client_reason)
    : settings_(settings),
      client_(std::move(client)),
      clock_(clock),
      timings_(timings),
      package_trust_(std::move(package_trust)),
      package_source_(settings.package_server, settings.version),
      no_client_reason_(std::move(no_client_reason)) {}

Result<ManagedObjectReference> Deployer::ExtensionManager() const {
  if (!client_) return Fail(NoClient());
  if (!client_->Content().extensionManager)
    return Fail("product/version specific feature not supported by target");
  return *client_->Content().extensionManager;
}

}  // namespace brivane
