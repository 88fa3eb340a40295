#pragma once
// The vSphere clients on the HTTP transport: SOAP (vim25) and the Automation REST API.
#include <chrono>
#include <memory>
#include <string>

#include "http_transport.h"
#include "url.h"
#include "vcenter.h"

namespace brivane {

// A SOAP client that is not logged in yet: the session begins with RetrieveServiceContent,
// then Login. Every request, the plain ones of Do included, is bounded by the request limit.
class SessionVimClient : public VimClient {
 public:
  virtual Result<void> RetrieveServiceContent(const Context& ctx) = 0;
  // Logs in with the locale "en_US"; the session cookie then goes with every request.
  virtual Result<void> Login(const Context& ctx, const std::string& user, const std::string& password) = 0;
};

struct VimClientOptions {
  Url endpoint;  // e.g. https://vc.example.com/sdk; user information in it is never sent or shown
  std::chrono::milliseconds request_limit{5000};
  TlsTrust trust = TlsTrust::FromEnvironment();
};

std::unique_ptr<SessionVimClient> NewVimClient(const VimClientOptions& options);

// The SOAP endpoint for a vCenter address: "https://" unless a scheme is given, one final "/"
// removed, path "/sdk" when there is none, the port kept. An empty address is an error.
Result<Url> SoapEndpoint(const std::string& address);

}  // namespace brivane
