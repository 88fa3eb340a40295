#include "app/vcenter_login.h"

#include <utility>

#include "base/log.h"
#include "vsphere/http_client.h"

namespace brivane {
namespace {

// The fixed texts of the failures show no reason; for these two the administrator needs one:
// which certificate vCenter presented and how to trust it, or where vCenter tried to send the
// credentials.
void showWhy(const Error& error) {
  if (error.kind == ErrorKind::UntrustedCertificate || error.kind == ErrorKind::RedirectRefused)
    Log->Error(error);
}

}  // namespace

std::unique_ptr<VimClient> LogInToVcenter(const Context& ctx, const Settings& settings,
                                          const Timings& timings, std::shared_ptr<const TrustStore> trust) {
  auto endpoint = SoapEndpoint(settings.vcenter_address);
  if (!endpoint) {
    Log->Error("Failed to parse URL", {endpoint.error()});
    return nullptr;
  }

  auto client = NewVimClient({.endpoint = *endpoint,
                              .request_limit = timings.request_limit,
                              .trust = std::move(trust),
                              .rest_limit = timings.rest_limit});
  if (auto content = client->RetrieveServiceContent(ctx); !content) {
    Log->Error("Failed to create vim client", {content.error()});
    showWhy(content.error());
    return nullptr;
  }
  if (auto login = client->Login(ctx, settings.username, settings.password.Reveal()); !login) {
    Log->Error("Failed to login", {login.error()});
    showWhy(login.error());
    return nullptr;
  }
  return client;
}

}  // namespace brivane
