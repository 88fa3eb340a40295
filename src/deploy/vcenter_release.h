#pragma once
// vCenter's release, as its about info names it ("7.0.3"), and what the plug-in's lifecycle
// depends on in it.
#include <optional>
#include <string_view>

namespace brivane {

struct VcenterRelease {
  int major = 0;
  int minor = 0;
};

// The major and minor numbers a version text starts with ("8.0.2" gives 8.0; "9" gives 9.0);
// nothing when it does not start with a number.
std::optional<VcenterRelease> ParseVcenterRelease(std::string_view version);

// From 7.0 the vSphere Client picks up registered, updated and removed plug-ins by itself, with
// no restart of vsphere-ui.
bool DeploysPluginsWithoutRestart(VcenterRelease release);

// Local plug-ins of the vSphere Client are deprecated from 8.0, and no longer supported from 9.0.
bool LocalPluginsDeprecated(VcenterRelease release);
bool LocalPluginsUnsupported(VcenterRelease release);

inline constexpr const char* kLocalPluginsEnd =
    "local plug-ins of the vSphere Client were deprecated in vCenter 8.0 and their support ends with vCenter "
    "9.0, so the vSphere Client may not deploy this plug-in";

}  // namespace brivane
