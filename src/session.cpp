/*
 * Assembles a plug-in from its settings, run environment and client, and looks up the extension
 * manager through that client.
 */
#include "plugin.h"

namespace brivane {

std::unique_ptr<VCenterBrivanePlugin> CreatePlugin(const Context& ctx, std::shared_ptr<ConfFile> settings,
                                                   RunEnv env) {
  auto plugin = std::make_unique<VCenterBrivanePlugin>();
  plugin->Confs = std::move(settings);
  plugin->Env = env;
  // Comes last, so Confs and Env are already set when CreateClient runs.
  plugin->Client = plugin->CreateClient(ctx);
  return plugin;
}

std::unique_ptr<VimClient> VCenterBrivanePlugin::CreateClient(const Context&) { return nullptr; }

Result<ManagedObjectReference> VCenterBrivanePlugin::ExtensionManager() const {
  // Tested first, because the next check dereferences Client.
  if (!Client) return Fail("No client found");
  if (!Client->Content().extensionManager)
    return Fail("product/version specific feature not supported by target");
  return *Client->Content().extensionManager;
}

}  // namespace brivane
