#include "devserver/https_package_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "devserver/boost_net.h"
#include "devserver/client_connection.h"
#include "devserver/connection_limits.h"
#include "devserver/development_server.h"
#include "devserver/request_log.h"
#include "system/broken_pipe_guard.h"
#include "system/files.h"
#include "tls/openssl_error.h"

namespace brivane {
namespace {

constexpr unsigned short kPort = 443;
// How long a failed accept for want of descriptors or memory waits before the next try.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kWatchPoll = std::chrono::milliseconds(50);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
// Descriptors kept back for the rest of the tool when the connection cap is fitted to the
// process's file limit; each connection may hold two (its socket and the file it sends).
constexpr std::size_t kReservedDescriptors = 32;

class PackageServer final : public HttpsPackageServer, public ConnectionHost {
 public:
  PackageServer(std::vector<Route> routes, const ServerLimits& limits, Clock& clock)
      : routes_(std::move(routes)),
        limits_(limits),
        clock_(clock),
        requests_(clock),
        connections_(connectionCap(limits.max_connections), limits.max_connections_per_client),
        loops_(makeLoops(limits.threads)),
        tls_(ssl::context::tls_server),
        acceptor_(*loops_.front()),
        flush_timer_(*loops_.front()) {
    for (auto& loop : loops_) keep_running_.emplace_back(loop->get_executor());
  }

  Result<void> Configure(const CertificateAndKey& identity) {
    // The same identity for every handshake, whatever name the client asks for; nothing else
    // is set, so versions and ciphers are the TLS library's defaults.
    SSL_CTX* ctx = tls_.native_handle();
    if (SSL_CTX_use_certificate(ctx, identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1) {
      return Fail("TLS configuration: " + OpensslErrorText("certificate or key not accepted"));
    }
    return {};
  }

  Result<void> Run(const Context& ctx, const std::function<void()>& on_listening) override;
  Result<void> Shutdown(const Context& ctx) override;
  void Close() override;

  const std::vector<Route>& Routes() const override { return routes_; }
  const ServerLimits& Limits() const override { return limits_; }
  bool Closing() const override { return closing_.load(); }
  void LogRequest(std::string_view line, std::string_view target) override;
  void AnswerEnds(ClientConnection* connection) override;
  void EnterIdle(ClientConnection* connection) override;
  bool LeaveIdle(ClientConnection* connection) override;
  void Forget(ClientConnection* connection) override;

 private:
  static std::size_t connectionCap(std::size_t wanted);
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(unsigned threads);
  // Runs one loop until it has no more work. OpenSSL writes to the sockets itself, so a client
  // that has gone must fail the write, not end the process.
  static void runLoop(asio::io_context& loop) {
    BrokenPipeGuard client_gone;
    loop.run();
  }
  // Once nothing is accepted and no connection is left, the loops may run out of work and end.
  void releaseLoopsWhenDone();
  ErrorCode bind();
  void accept();
  void onAccept(ErrorCode ec, tcp::socket socket);
  void admit(tcp::socket socket);
  void stopAccepting();
  // Runs action on every open connection, each on its own loop.
  void forEachConnection(void (ClientConnection::*action)());
  // Says how many request lines were left out once their second is over; on the acceptor's loop.
  void flushRequestsLater();

  std::vector<Route> routes_;
  ServerLimits limits_;
  Clock& clock_;
  RequestLog requests_;

  // Declared before the loops: a connection still queued on a loop when the server goes away
  // takes itself off this list as it is destroyed.
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::unordered_map<ConnectionTable::Id, std::weak_ptr<ClientConnection>> open_;
  ConnectionTable connections_;  // the places that open_ takes, by client
  bool closed_ = false;        // no more accepting, also before listening has begun
  bool acceptor_open_ = true;  // until closed on the acceptor's loop
  bool serving_over_ = false;  // every connection has ended
  bool finished_ = false;      // ... and Run is about to return
  std::atomic<bool> closing_ = false;
  ErrorCode accept_error_;  // what stopped accepting, when not a close

  // One event loop per thread, each connection on one of them for its whole life: its steps
  // never hop between threads, and need no lock.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;  // guarded by mutex_
  std::size_t next_loop_ = 0;
  ssl::context tls_;
  tcp::acceptor acceptor_;  // on the first loop, as are the handlers that use it
  std::optional<asio::steady_timer> backoff_;
  asio::steady_timer flush_timer_;  // on the acceptor's loop
  bool flush_due_ = false;
};

std::size_t PackageServer::connectionCap(std::size_t wanted) {
  // As many descriptors as the system lets this process have; then connections that fit.
  std::optional<std::size_t> limit = RaiseOpenFileLimit();
  if (!limit) return wanted;
  std::size_t fit = *limit > kReservedDescriptors + 2 ? (*limit - kReservedDescriptors) / 2 : 1;
  return std::max<std::size_t>(1, std::min(wanted, fit));
}

void PackageServer::Forget(ClientConnection* connection) {
  {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
    connections_.Forget(connection);
  }
  releaseLoopsWhenDone();
}

void PackageServer::AnswerEnds(ClientConnection* connection) {
  std::lock_guard lock(mutex_);
  connections_.AnswerEnds(connection);
}

void PackageServer::EnterIdle(ClientConnection* connection) {
  std::lock_guard lock(mutex_);
  connections_.EnterIdle(connection);
}

bool PackageServer::LeaveIdle(ClientConnection* connection) {
  std::lock_guard lock(mutex_);
  return connections_.LeaveIdle(connection);
}

void PackageServer::LogRequest(std::string_view line, std::string_view target) {
  if (requests_.Print(BoundedRequestLine(line, target))) {
    asio::post(acceptor_.get_executor(), [this] { flushRequestsLater(); });
  }
}

void PackageServer::flushRequestsLater() {
  if (flush_due_ || !acceptor_.is_open()) return;
  flush_due_ = true;
  flush_timer_.expires_after(requests_.SecondEnds() - clock_.SteadyNow());
  flush_timer_.async_wait([this](ErrorCode ec) {
    flush_due_ = false;
    if (!ec) requests_.Flush();
  });
}

void PackageServer::releaseLoopsWhenDone() {
  std::lock_guard lock(mutex_);
  if (closed_ && !acceptor_open_ && open_.empty()) {
    for (auto& guard : keep_running_) guard.reset();
  }
}

std::vector<std::unique_ptr<asio::io_context>> PackageServer::makeLoops(unsigned threads) {
  unsigned count = threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

ErrorCode PackageServer::bind() {
  ErrorCode ec;
  for (const auto& address : {asio::ip::address(asio::ip::address_v6::any()), asio::ip::address(asio::ip::address_v4::any())}) {
    ec = {};
    tcp::endpoint endpoint(address, kPort);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec == asio::error::address_family_not_supported) continue;  // no IPv6 on this host
    if (ec) return ec;
#ifndef _WIN32
    // Not SO_REUSEPORT: a second server must fail on a port in use, not share it. Not on Windows
    // either, where SO_REUSEADDR would let this server take over a port another one listens on,
    // and where connections waiting out their close hold no port anyway.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (address.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return ec;
    ErrorCode ignored;
    acceptor_.close(ignored);
    if (ec != boost::system::errc::address_not_available && ec != asio::error::address_family_not_supported) return ec;
  }
  return ec;
}

void PackageServer::accept() {
  asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
  acceptor_.async_accept(loop, [this](ErrorCode ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void PackageServer::onAccept(ErrorCode ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (!ec) {
    admit(std::move(socket));
    return accept();
  }
  // Out of descriptors or memory: the connections that end free some; try again shortly
  // rather than spinning.
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory) {
    backoff_.emplace(acceptor_.get_executor(), kAcceptBackoff);
    backoff_->async_wait([this](ErrorCode wait) {
      if (!wait && acceptor_.is_open()) accept();
    });
    return;
  }
  if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM || ec.value() == EINTR ||
      ec == asio::error::try_again) {
    return accept();  // that one client's trouble
  }
  {
    std::lock_guard lock(mutex_);
    accept_error_ = ec;
  }
  Close();
}

void PackageServer::admit(tcp::socket socket) {
  ErrorCode ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  std::shared_ptr<ClientConnection> connection;
  std::shared_ptr<ClientConnection> making_room;
  {
    std::lock_guard lock(mutex_);
    socket.set_option(tcp::no_delay(true), ec);
    connection = MakeClientConnection(*this, std::move(socket), tls_);
    ConnectionTable::Admission admission = connections_.Admit(connection.get(), ClientOf(peer.address()));
    // Past a cap with no idle connection to give way: the connection closes as it goes.
    if (!admission.admitted) return;
    open_.emplace(connection.get(), connection);
    if (auto room = open_.find(admission.making_room); room != open_.end()) making_room = room->second.lock();
  }
  if (making_room) asio::post(making_room->Executor(), [making_room] { making_room->Close(); });
  asio::post(connection->Executor(), [connection] { connection->Start(); });
}

void PackageServer::forEachConnection(void (ClientConnection::*action)()) {
  std::vector<std::shared_ptr<ClientConnection>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [raw, weak] : open_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->Executor(), [connection, action] { ((*connection).*action)(); });
  }
}

// The listening socket is closed on its own loop; the pending accept then ends.
void PackageServer::stopAccepting() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closing_.store(true);
  // Handlers on the loops may hold the server by reference: they run only within Run, while the
  // caller holds the server, and those left over are destroyed with the loops, never run.
  asio::post(acceptor_.get_executor(), [this] {
    ErrorCode ignored;
    acceptor_.close(ignored);
    if (backoff_) backoff_->cancel();
    flush_timer_.cancel();
    {
      std::lock_guard lock(mutex_);
      acceptor_open_ = false;
    }
    releaseLoopsWhenDone();
  });
}

Result<void> PackageServer::Run(const Context& ctx, const std::function<void()>& on_listening) {
  {
    std::lock_guard lock(mutex_);
    ErrorCode ec;
    if (!closed_) ec = bind();
    if (closed_ || ec) {
      finished_ = true;
      finished_changed_.notify_all();
      if (ec) return Fail("listen tcp :" + std::to_string(kPort) + ": " + ec.message());
      return Fail(ErrorKind::Closed, kServerClosed);
    }
  }
  on_listening();  // the socket listens: connections wait in its backlog from here on
  accept();

  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([this, i] { runLoop(*loops_[i]); });
    }
  } catch (const std::system_error&) {
    // No thread to be had: the loops without one run on this thread, after the first.
  }
  std::thread watcher([this, &ctx] {
    while (!ctx.WaitFor(kWatchPoll)) {
      std::lock_guard lock(mutex_);
      if (serving_over_) return;
    }
    Close();
  });
  runLoop(*loops_.front());
  for (auto& thread : threads) thread.join();
  for (std::size_t i = threads.size() + 1; i < loops_.size(); ++i) runLoop(*loops_[i]);
  {
    std::lock_guard lock(mutex_);
    serving_over_ = true;
  }
  watcher.join();
  requests_.Flush(/*now_or_never=*/true);  // the count of a second cut short by the end
  ErrorCode accept_error;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    accept_error = accept_error_;
  }
  finished_changed_.notify_all();
  if (accept_error) return Fail("accept tcp :" + std::to_string(kPort) + ": " + accept_error.message());
  return Fail(ErrorKind::Closed, kServerClosed);
}

Result<void> PackageServer::Shutdown(const Context& ctx) {
  stopAccepting();
  forEachConnection(&ClientConnection::CloseIfIdle);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (finished_changed_.wait_for(lock, kShutdownPoll, [this] { return finished_; })) return {};
    }
    if (ctx.Done()) return Fail("context canceled");
  }
}

void PackageServer::Close() {
  stopAccepting();
  forEachConnection(&ClientConnection::Close);
}

}  // namespace

Result<std::shared_ptr<HttpsPackageServer>> HttpsPackageServer::Build(const CertificateAndKey& identity,
                                                                      std::vector<Route> routes,
                                                                      const ServerLimits& limits) {
  auto server = std::make_shared<PackageServer>(std::move(routes), limits, RealClock());
  TRY(server->Configure(identity));
  return std::shared_ptr<HttpsPackageServer>(server);
}

}  // namespace brivane
