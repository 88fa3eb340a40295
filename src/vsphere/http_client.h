#pragma once
// The vSphere clients on the HTTP transport: SOAP (vim25) and the Automation REST API.
#include <chrono>
#include <memory>
#include <string>

#include "base/url.h"
#include "tls/trust_store.h"
#include "vsphere/client.h"
#include "vsphere/http_transport.h"

namespace brivane {

// A SOAP client that is not logged in yet: the session begins with RetrieveServiceContent,
// then Login. Every request, the plain ones of Do included, is bounded by the request limit.
// SOAP and REST requests never follow a redirect; the plain requests of Do follow up to 10,
// to https only, without cookies. Answers are bounded: 64 MiB for SOAP, 1 MiB otherwise.
class SessionVimClient : public VimClient {
 public:
  virtual Result<void> RetrieveServiceContent(const Context& ctx) = 0;
  // Logs in with the locale "en_US"; the session cookie then goes with every request.
  virtual Result<void> Login(const Context& ctx, const std::string& user, const std::string& password) = 0;
  // Ends the session, so that vCenter does not keep it until it times out.
  virtual Result<void> Logout(const Context& ctx) = 0;
};

struct VimClientOptions {
  Url endpoint;  // e.g. https://vc.example.com/sdk; user information in it is never sent or shown
  std::chrono::milliseconds request_limit{5000};
  // The CAs every connection (SOAP, REST, Do) verifies against; null: the system store.
  std::shared_ptr<const TrustStore> trust;
  std::chrono::milliseconds rest_limit{60000};  // every REST request, answer included
};

std::unique_ptr<SessionVimClient> NewVimClient(const VimClientOptions& options);

// The SOAP endpoint for a vCenter address: "https://" unless a scheme is given, one final "/"
// removed, path "/sdk" when there is none, the port kept. An empty address is an error.
Result<Url> SoapEndpoint(const std::string& address);

}  // namespace brivane
