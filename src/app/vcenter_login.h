#pragma once
// The run's vSphere session: the SOAP client logged in to vCenter, which the deployer works through.
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/url.h"
#include "deploy/settings.h"
#include "tls/trust_store.h"
#include "vsphere/client.h"
#include "vsphere/http_client.h"

namespace brivane {

// A vSphere client for endpoint with the run's time limits and trust, not connected yet.
std::unique_ptr<SessionVimClient> NewVcenterClient(const Url& endpoint, const Timings& timings,
                                                   std::shared_ptr<const TrustStore> trust);

// Connects to the settings' vCenter address, retrieves the service content and logs in. Never
// fails: a failure is logged ("Failed to parse URL", "Failed to create vim client", "Failed to
// login", each with its reason) and gives no client, and the action that follows reports "No
// client found". failure, when given, receives that line's error for the action to show why.
// The session is the caller's to end (SessionVimClient::Logout).
std::unique_ptr<SessionVimClient> LogInToVcenter(const Context& ctx, const Settings& settings,
                                          const Timings& timings, std::shared_ptr<const TrustStore> trust,
                                          Error* failure = nullptr);

}  // namespace brivane
