#pragma once
// The report's package checks: each package a registration names, and the package source of
// the settings (the download site's index or a custom server).
#include "base/context.h"
#include "deploy/settings.h"
#include "diagnose/gather.h"
#include "diagnose/report.h"
#include "vsphere/client.h"

namespace brivane {

// One registered client URL: its version's form, the live certificate against the registered
// thumbprint, and the first bytes of the package.
ReportSection CheckRegisteredPackage(const Context& ctx, NetworkProbe& network,
                                     const Registration& registration, const RegisteredClient& client);

// The index (download site) or the file-name rule (custom server), the latest version, and the
// package's server and first bytes, judged as an install judges them. The index is read through
// vcenter's plain requests, as the install reads it.
ReportSection CheckPackageSource(const Context& ctx, const Settings& settings, VimClient& vcenter,
                                 NetworkProbe& network);

}  // namespace brivane
