#pragma once
// The development package server: serves server.json and the package over HTTPS on port 443.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "devserver/host_addresses.h"
#include "devserver/https_package_server.h"

namespace brivane {

// Text of the result that Serve gives after a shutdown or close.
inline constexpr const char* kServerClosed = "http: Server closed";

struct Server {
  std::string URL;      // host address or name under which vCenter reaches this machine
  std::string Version;  // plug-in version whose package is served
  ServerLimits limits;  // time limits and bounds for what clients may do

  // Loads or makes the certificate, then serves until shut down or closed: the result is then
  // the error kServerClosed, of kind Closed. A failure to load the certificate or to listen is returned.
  // Once the context is cancelled, the server is closed at once, downloads and all. The context
  // must stay alive until Serve has returned.
  Result<void> Serve(const Context& ctx);
  // Stops accepting, ends idle connections, and waits until the requests in progress have been
  // answered or ctx is done. Nothing to do while no server has been built.
  Result<void> Shutdown(const Context& ctx);
  // Waits until Serve listens on its port, for at most limit, so that whatever reaches the
  // server next (the certificate probe of an install) finds it there. False when it does not
  // listen by then: Serve has failed (its caller reports that) or is slow.
  bool WaitUntilListening(std::chrono::milliseconds limit);
  // SHA-1 thumbprint of the certificate that Serve loaded (what vCenter will be shown);
  // empty until it is loaded.
  std::string CertificateThumbprint() const;

 private:
  void markListening();

  mutable std::mutex server_mutex_;
  std::condition_variable listening_changed_;
  bool listening_ = false;              // the port has been bound and listens
  std::string thumbprint_;              // of the loaded certificate
  std::shared_ptr<HttpsPackageServer> server;  // published by Serve once fully built
};

// Where the host address comes from: the interface addresses, and the operator's typed answer.
struct HostSources {
  std::function<Result<std::vector<InterfaceAddress>>()> addresses;
  // Reads up to size bytes of standard input; 0 at its end.
  std::function<Result<std::size_t>(char* buffer, std::size_t size)> read;

  static HostSources System();
};

// The last interface address beginning "10.246"; otherwise the line the operator types, with
// its line end, which may be empty.
std::string GetLocalIP(const HostSources& sources);

// None when no host address could be had, or when the version cannot name a package file.
std::shared_ptr<Server> CreateServer(const std::string& version);
std::shared_ptr<Server> CreateServer(const std::string& version, const HostSources& sources);

// The version names a route and a file in the working directory: it may hold no path separator,
// no "..", and no control character.
Result<void> ValidatePluginVersion(std::string_view version);

}  // namespace brivane
