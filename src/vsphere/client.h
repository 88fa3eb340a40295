#pragma once
// The vCenter seam: what the plug-in lifecycle needs of vCenter's SOAP and REST APIs.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vsphere/vim_types.h"

namespace brivane {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;                  // code, a blank and the reason phrase: "404 Not Found"
  std::optional<long long> content_length;  // absent when the answer declares none (chunked)
  Headers headers;
  std::string body;
};

// A vSphere Automation REST client on the SOAP client's transport and TLS settings.
class RestClient {
 public:
  virtual ~RestClient() = default;
  // Session creation with basic authentication; the session id goes on every later request.
  virtual Result<void> Login(const Context& ctx, const std::string& user, const std::string& password) = 0;
  // Gives the session back, so that vCenter does not keep it until it times out; nothing to do
  // without one.
  virtual Result<void> Logout(const Context& ctx) = 0;
  // Sends one request with the REST headers. 200-202 and 204 give the answer; 400 and other
  // statuses give the REST error texts.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

// A logged-in vSphere (SOAP) client.
class VimClient {
 public:
  virtual ~VimClient() = default;
  virtual const ServiceContent& Content() const = 0;
  virtual Result<std::optional<Extension>> FindExtension(const Context& ctx, const ManagedObjectReference& manager,
                                                         const std::string& key) = 0;
  virtual Result<std::vector<Extension>> ExtensionList(const Context& ctx, const ManagedObjectReference& manager) = 0;
  virtual Result<void> RegisterExtension(const Context& ctx, const ManagedObjectReference& manager,
                                         const Extension& extension) = 0;
  virtual Result<void> UnregisterExtension(const Context& ctx, const ManagedObjectReference& manager,
                                           const std::string& key) = 0;
  // A prepared request through the client's TLS settings and time limit, without the session's
  // cookies; redirects are followed to https only.
  // Every answer reaches on_answer, whose error becomes the result.
  virtual Result<void> Do(const Context& ctx, const HttpRequest& request,
                          const std::function<Result<void>(const HttpResponse&)>& on_answer) = 0;
  virtual std::unique_ptr<RestClient> NewRestClient() = 0;
};

}  // namespace brivane
