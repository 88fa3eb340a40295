#include "server.h"

namespace brivane {

Result<void> Server::Serve(const Context&) { return Fail("development server is not available yet"); }
Result<void> Server::Shutdown(const Context&) { return {}; }
std::shared_ptr<Server> CreateServer(const std::string&) { return nullptr; }

}  // namespace brivane
