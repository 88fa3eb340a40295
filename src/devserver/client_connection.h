#pragma once
// One client connection of the development server: its TLS handshake, then requests answered
// one after the other, each under its time limit.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "devserver/boost_net.h"
#include "devserver/https_package_server.h"
#include "devserver/package_routes.h"

namespace brivane {

class ClientConnection;

// What a connection asks of its server. Called on the connection's own loop.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const std::vector<Route>& Routes() const = 0;
  virtual const ServerLimits& Limits() const = 0;
  // The server is shutting down or closing: no further request is read.
  virtual bool Closing() const = 0;
  // The request line that routing planned for target.
  virtual void LogRequest(std::string_view line, std::string_view target) = 0;
  // The last bytes of an answer go out now, and the connection is kept: its wait for the next
  // request counts from here, before its client can have seen them.
  virtual void AnswerEnds(ClientConnection* connection) = 0;
  // The connection waits for its next request, having answered one.
  virtual void EnterIdle(ClientConnection* connection) = 0;
  // Its next request has begun: false when it must close instead (it made room for another).
  virtual bool LeaveIdle(ClientConnection* connection) = 0;
  // The connection is gone.
  virtual void Forget(ClientConnection* connection) = 0;
};

class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual void Start() = 0;
  // For a graceful shutdown: a connection that is not answering a request ends now.
  virtual void CloseIfIdle() = 0;
  virtual void Close() = 0;
  // The loop the connection runs on: every call above is made there.
  virtual asio::any_io_executor Executor() = 0;
};

// A connection on socket, served until it ends; host must outlive it.
std::shared_ptr<ClientConnection> MakeClientConnection(ConnectionHost& host, tcp::socket socket, ssl::context& tls);

}  // namespace brivane
