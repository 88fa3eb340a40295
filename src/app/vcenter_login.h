#pragma once
// The run's vSphere session: the SOAP client logged in to vCenter, which the deployer works through.
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/trust_store.h"
#include "deploy/settings.h"
#include "vsphere/client.h"

namespace brivane {

// Connects to the settings' vCenter address, retrieves the service content and logs in. Never
// fails: a failure is logged ("Failed to parse URL", "Failed to create vim client", "Failed to
// login", each with its reason) and gives no client, and the action that follows reports "No
// client found". failure, when given, receives that line's error for the action to show why.
std::unique_ptr<VimClient> LogInToVcenter(const Context& ctx, const Settings& settings,
                                          const Timings& timings, std::shared_ptr<const TrustStore> trust,
                                          Error* failure = nullptr);

}  // namespace brivane
