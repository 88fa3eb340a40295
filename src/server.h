#pragma once
// The development package server: serves server.json and the package over HTTPS on port 443.
#include <memory>
#include <mutex>
#include <string>

#include "context.h"
#include "error.h"

namespace brivane {

// Text of the result that Serve gives after a shutdown or close.
inline constexpr const char* SERVER_CLOSED = "http: Server closed";

struct Server {
  std::string URL;      // host address or name under which vCenter reaches this machine
  std::string Version;  // plug-in version whose package is served

  Result<void> Serve(const Context& ctx);
  Result<void> Shutdown(const Context& ctx);
};

// None when no host address could be had.
std::shared_ptr<Server> CreateServer(const std::string& version);

}  // namespace brivane
