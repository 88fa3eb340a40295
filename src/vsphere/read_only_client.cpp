#include "vsphere/read_only_client.h"

#include <string>
#include <utility>

#include "base/url.h"

namespace brivane {
namespace {

Error refused(const std::string& call) {
  return Error{"a dry run changes nothing in vCenter: " + call + " was not sent"};
}

// GET and HEAD read; anything else may change the service (a restart, the plug-in's settings).
bool onlyReads(const HttpRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

class ReadOnlyRestClient final : public RestClient {
 public:
  explicit ReadOnlyRestClient(std::unique_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  // A session of its own changes nothing of vCenter's.
  Result<void> Login(const Context& ctx, const std::string& user, const std::string& password) override {
    return rest_->Login(ctx, user, password);
  }
  Result<void> Logout(const Context& ctx) override { return rest_->Logout(ctx); }
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    if (!onlyReads(request)) return Fail(refused(request.method + " " + RedactUrl(request.url)));
    return rest_->Do(ctx, request);
  }

 private:
  std::unique_ptr<RestClient> rest_;
};

class ReadOnlyClient final : public VimClient {
 public:
  explicit ReadOnlyClient(std::unique_ptr<VimClient> client) : client_(std::move(client)) {}

  const ServiceContent& Content() const override { return client_->Content(); }
  Result<std::optional<Extension>> FindExtension(const Context& ctx, const ManagedObjectReference& manager,
                                                 const std::string& key) override {
    return client_->FindExtension(ctx, manager, key);
  }
  Result<std::vector<Extension>> ExtensionList(const Context& ctx, const ManagedObjectReference& manager) override {
    return client_->ExtensionList(ctx, manager);
  }
  Result<void> RegisterExtension(const Context&, const ManagedObjectReference&, const Extension&) override {
    return Fail(refused("RegisterExtension"));
  }
  Result<void> UnregisterExtension(const Context&, const ManagedObjectReference&, const std::string&) override {
    return Fail(refused("UnregisterExtension"));
  }
  // Requests to the package servers, not to vCenter: reading the index and the package.
  Result<void> Do(const Context& ctx, const HttpRequest& request,
                  const std::function<Result<void>(const HttpResponse&)>& on_answer) override {
    if (!onlyReads(request)) return Fail(refused(request.method + " " + RedactUrl(request.url)));
    return client_->Do(ctx, request, on_answer);
  }
  std::unique_ptr<RestClient> NewRestClient() override {
    return std::make_unique<ReadOnlyRestClient>(client_->NewRestClient());
  }

 private:
  std::unique_ptr<VimClient> client_;
};

}  // namespace

std::unique_ptr<VimClient> ReadOnlyVimClient(std::unique_ptr<VimClient> client) {
  if (!client) return client;
  return std::make_unique<ReadOnlyClient>(std::move(client));
}

}  // namespace brivane
