#include "deploy/deployer.h"

#include "base/text.h"
#include "base/log.h"
#include "vsphere/http_client.h"

namespace brivane {
namespace {

// The fixed texts above show no reason; for these two the administrator needs one: which
// certificate vCenter presented and how to trust it, or where vCenter tried to send the
// credentials.
void showWhy(const Error& error) {
  if (error.kind == ErrorKind::kUntrustedCertificate || error.kind == ErrorKind::kRedirectRefused) Log->Error(error);
}

}  // namespace

std::unique_ptr<VCenterBrivanePlugin> CreatePlugin(const Context& ctx, std::shared_ptr<ConfFile> settings,
                                                   RunEnv env, std::shared_ptr<const TrustStore> trust) {
  auto plugin = std::make_unique<VCenterBrivanePlugin>();
  if (!trust) {
    auto system_only = TrustStore::Load();
    if (system_only) trust = *system_only;
  }
  plugin->Trust = std::move(trust);
  // Line breaks anywhere in the address (a settings file written on Windows) are dropped,
  // and every later message and request uses the cleaned text.
  settings->Uri = ReplaceAllChar(ReplaceAllChar(settings->Uri, '\n'), '\r');
  plugin->Confs = std::move(settings);
  plugin->Env = env;
  plugin->Client = plugin->CreateClient(ctx);
  return plugin;
}

std::unique_ptr<VimClient> VCenterBrivanePlugin::CreateClient(const Context& ctx) {
  auto endpoint = SoapEndpoint(Confs->Uri);
  if (!endpoint) {
    Log->Error("Failed to parse URL", {endpoint.error()});
    return nullptr;
  }

  auto client = NewVimClient({.endpoint = *endpoint,
                              .request_limit = Env.timings.request_limit,
                              .trust = Trust,
                              .rest_limit = Env.timings.rest_limit});
  if (auto content = client->RetrieveServiceContent(ctx); !content) {
    Log->Error("Failed to create vim client", {content.error()});
    showWhy(content.error());
    return nullptr;
  }
  Manager = true;
  if (auto login = client->Login(ctx, Confs->Username, Confs->Password.Reveal()); !login) {
    Log->Error("Failed to login", {login.error()});
    showWhy(login.error());
    return nullptr;
  }
  return client;
}

Result<ManagedObjectReference> VCenterBrivanePlugin::ExtensionManager() const {
  if (!Client) return Fail("No client found");
  if (!Client->Content().extensionManager) return Fail("product/version specific feature not supported by target");
  return *Client->Content().extensionManager;
}

}  // namespace brivane
