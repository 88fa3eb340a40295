// The report's network probe on the run's trust store: the certificate probe of base, and a
// transport of its own for each pinned GET, so that no TLS session verified one way is resumed
// under another.
#include <utility>

#include "diagnose/gather.h"
#include "vsphere/http_transport.h"

namespace brivane {
namespace {

class TrustStoreProbe final : public NetworkProbe {
 public:
  TrustStoreProbe(std::shared_ptr<const TrustStore> trust, std::chrono::milliseconds limit)
      : trust_(std::move(trust)), limit_(limit) {}

  Result<PresentedCertificate> Certificate(const std::string& address) override {
    return ProbeServerCertificate(address, trust_.get(), limit_);
  }

  Result<HttpResponse> FetchStart(const Context& ctx, const std::string& url,
                                  const std::string& thumbprint) override {
    HttpTransport transport(trust_);
    HttpRequest request{"GET", url, {{"Range", "bytes=0-" + std::to_string(kPackageProbeBytes - 1)}}, {}};
    TransferOptions options;
    options.limit = limit_;
    options.user_agent = "vcenter-brivane";
    options.max_body = kPackageProbeBytes;
    options.first_bytes_only = true;
    options.pinned_sha1 = thumbprint;
    return transport.Send(ctx, request, options);
  }

 private:
  std::shared_ptr<const TrustStore> trust_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<NetworkProbe> NewNetworkProbe(std::shared_ptr<const TrustStore> trust,
                                              std::chrono::milliseconds limit) {
  return std::make_unique<TrustStoreProbe>(std::move(trust), limit);
}

}  // namespace brivane
