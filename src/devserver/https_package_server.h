#pragma once
// The HTTPS server behind development mode: answers the package routes on port 443 of every
// interface, and stays responsive whatever its clients do. Every connection has time limits, the
// number of connections is capped in all and for each client, a request head is bounded, a
// request body is read and dropped (or the connection closed), never taken for the next
// request, and the log of requests is bounded too.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "devserver/development_certificate.h"
#include "devserver/package_routes.h"

namespace brivane {

struct ServerLimits {
  // From the connection's start until its TLS handshake and first request head are in; and for
  // each later head once its first byte has come.
  std::chrono::milliseconds handshake_and_head{std::chrono::seconds(30)};
  // An open connection waiting for its next request.
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(60)};
  // An answer whose client has taken no byte for this long: a download making progress, however
  // slowly, is never cut.
  std::chrono::milliseconds write_stall{std::chrono::seconds(60)};
  // Past this many open connections, a new one takes the place of the connection that has
  // waited longest for its next request, or is closed at once when none waits. Lowered further
  // when the process may not open enough files for them.
  std::size_t max_connections = 256;
  // The same for the connections of one client (one IPv4 address, or one IPv6 /64 network), so
  // that one client cannot take every place.
  std::size_t max_connections_per_client = 32;
  std::size_t max_header_fields = 100;
  std::size_t max_head_bytes = 64 * 1024;  // request line and header fields together
  // A request body up to this size is read and dropped; a larger one ends the connection after
  // the answer.
  std::size_t max_discarded_body = 64 * 1024;
  // Threads that run the connections.
  unsigned threads = 0;  // 0: one per processor, at least two
};

class HttpsPackageServer {
 public:
  static Result<std::shared_ptr<HttpsPackageServer>> Build(const CertificateAndKey& identity, std::vector<Route> routes,
                                                           const ServerLimits& limits);
  virtual ~HttpsPackageServer() = default;

  // Listens on port 443 and serves until closed; on_listening runs once the port listens. Once
  // ctx is cancelled the server closes at once. Returns when every connection has ended: the
  // error "http: Server closed" after a shutdown or close, or the error that stopped serving.
  virtual Result<void> Run(const Context& ctx, const std::function<void()>& on_listening) = 0;
  // Stops accepting, ends connections that are not answering a request, and waits until the
  // answers in progress are sent (each ends once its client takes nothing for
  // ServerLimits::write_stall) or ctx is done.
  virtual Result<void> Shutdown(const Context& ctx) = 0;
  // Stops accepting and ends every connection at once.
  virtual void Close() = 0;
};

}  // namespace brivane
