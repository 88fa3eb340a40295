#include "app/vcenter_login.h"

#include <utility>

#include "logging/log.h"
#include "vsphere/http_client.h"

namespace brivane {
namespace {

// Logs the failed step with its reason, and keeps it for the action that follows, with the kind
// that scripts act on (a refused login, a name that does not resolve, an untrusted certificate).
void failed(const char* step, const Error& cause, Error* failure) {
  Log->Error(step, {cause});
  if (failure) *failure = Because(step, cause, cause.kind);
}

}  // namespace

std::unique_ptr<SessionVimClient> NewVcenterClient(const Url& endpoint, const Timings& timings,
                                                   std::shared_ptr<const TrustStore> trust) {
  return NewVimClient({.endpoint = endpoint,
                       .request_limit = timings.request_limit,
                       .trust = std::move(trust),
                       .rest_limit = timings.rest_limit});
}

std::unique_ptr<SessionVimClient> LogInToVcenter(const Context& ctx, const Settings& settings,
                                          const Timings& timings, std::shared_ptr<const TrustStore> trust,
                                          Error* failure) {
  auto endpoint = SoapEndpoint(settings.vcenter_address);
  if (!endpoint) {
    failed("Failed to parse URL", endpoint.error(), failure);
    return nullptr;
  }

  auto client = NewVcenterClient(*endpoint, timings, std::move(trust));
  if (auto content = client->RetrieveServiceContent(ctx); !content) {
    failed("Failed to create vim client", content.error(), failure);
    return nullptr;
  }
  if (auto login = client->Login(ctx, settings.username, settings.password.Reveal()); !login) {
    failed("Failed to login", login.error(), failure);
    return nullptr;
  }
  return client;
}

}  // namespace brivane
