/*
 * Makes the plugin's operations answer without doing any work: those that return a Result fail at
 * once with a fixed message and leave their arguments unread, so CheckOnline does not change the
 * PluginLocation it is handed.
 */
#include "plugin.h"

namespace brivane {

Result<void> VCenterBrivanePlugin::Install(const Context&) { return Fail("install is not available yet"); }
Result<void> VCenterBrivanePlugin::FindPlugin(const Context&) { return Fail("not available yet"); }
Result<void> VCenterBrivanePlugin::FindPluginVersion(const Context&) { return Fail("not available yet"); }
Result<void> VCenterBrivanePlugin::CheckOnline(const Context&, PluginLocation&) { return Fail("not available yet"); }
// This return type carries no error, so the answer is an Extension built from empty braces.
Extension VCenterBrivanePlugin::CreateExtension(const std::string&, const std::string&) { return {}; }
Result<void> VCenterBrivanePlugin::Uninstall(const Context&, bool) { return Fail("uninstall is not available yet"); }
Result<void> VCenterBrivanePlugin::Upgrade(const Context&) { return Fail("upgrade is not available yet"); }
Result<void> VCenterBrivanePlugin::RestartAndWait(const Context&) { return Fail("not available yet"); }

}  // namespace brivane
