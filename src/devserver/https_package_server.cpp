#include "devserver/https_package_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/broken_pipe_guard.h"
#include "base/files.h"
#include "base/log.h"
#include "base/openssl_error.h"
#include "devserver/development_server.h"

namespace brivane {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr unsigned short kPort = 443;
// Bytes of an answer handed to TLS at a time; a download's memory does not grow with the file.
constexpr std::size_t kChunkSize = 64 * 1024;
// After an answer that ends the connection while the client may still be sending (a body too
// large to read, a broken request), what it sends is read and dropped for a moment, so that the
// close does not turn into a reset that destroys the answer on its way.
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
// How long a failed accept for want of descriptors or memory waits before the next try.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kWatchPoll = std::chrono::milliseconds(50);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
// Descriptors kept back for the rest of the tool when the connection cap is fitted to the
// process's file limit; each connection may hold two (its socket and the file it sends).
constexpr std::size_t kReservedDescriptors = 32;

// TLS straight on the connection's socket: OpenSSL reads and writes the descriptor itself, so
// a download's bytes are not copied through an in-memory buffer on their way, and a write goes
// on until the socket would block. The event loop is asked only then. It also notes when bytes
// last went out: that is how a stalled download is told from a slow one.
class TlsSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  TlsSocket(tcp::socket socket, SSL_CTX* tls) : socket_(std::move(socket)), ssl_(SSL_new(tls)) {
    ErrorCode ignored;
    socket_.non_blocking(true, ignored);
    if (ssl_ != nullptr) {
      // A Windows SOCKET fits the int OpenSSL takes, as Windows keeps handles within 32 bits.
      SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
      SSL_set_accept_state(ssl_);
      // A write may return after part of the data; the rest is passed again from where it ended.
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& Socket() noexcept { return socket_; }
  SteadyClock::time_point LastWrite() const { return last_write_; }
  void MarkProgress() { last_write_ = SteadyClock::now(); }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return asio::async_compose<Handler, void(ErrorCode, std::size_t)>(
        Step{this, [](SSL* ssl, const asio::mutable_buffer&) { return SSL_do_handshake(ssl); }, {}},
        handler, socket_);
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(ErrorCode, std::size_t)>(
        Step{this, [](SSL* ssl, const asio::mutable_buffer& b) { return SSL_read(ssl, b.data(), clampSize(b.size())); },
             firstBuffer<asio::mutable_buffer>(buffers)},
        handler, socket_);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    auto first = firstBuffer<asio::const_buffer>(buffers);
    return asio::async_compose<Handler, void(ErrorCode, std::size_t)>(
        Write{this, asio::mutable_buffer(const_cast<void*>(first.data()), first.size())}, handler, socket_);
  }

 private:
  static int clampSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // The error an operation ends with before any OpenSSL call: the wait's own, or the connection
  // being gone (closed meanwhile, or no TLS state could be made).
  ErrorCode usable(ErrorCode ec) const {
    if (!ec && (ssl_ == nullptr || !socket_.is_open())) return asio::error::bad_descriptor;
    return ec;
  }

  // What to do after an OpenSSL call that did not succeed: wait for the socket, or fail.
  enum class Next { WaitRead, WaitWrite, End, Fail };
  Next afterFailure(int result) {
    int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    switch (error) {
      case SSL_ERROR_WANT_READ: return Next::WaitRead;
      case SSL_ERROR_WANT_WRITE: return Next::WaitWrite;
      case SSL_ERROR_ZERO_RETURN: return Next::End;
      default: return Next::Fail;
    }
  }

  // Completes at once when the operation needed no wait, but never inside the call that started
  // it: the caller's next step must not run within its own.
  template <class Self>
  static void complete(Self& self, bool waited, ErrorCode ec, std::size_t n) {
    if (waited) return self.complete(ec, n);
    auto executor = self.get_executor();
    asio::post(executor, [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
  }

  template <class Self>
  bool waitOrFail(Self& self, Next next, bool& waited) {
    switch (next) {
      case Next::WaitRead:
        waited = true;
        socket_.async_wait(tcp::socket::wait_read, std::move(self));
        return true;
      case Next::WaitWrite:
        waited = true;
        socket_.async_wait(tcp::socket::wait_write, std::move(self));
        return true;
      case Next::End:
        complete(self, waited, asio::error::eof, 0);
        return true;
      case Next::Fail:
        complete(self, waited, asio::error::connection_reset, 0);
        return true;
    }
    return false;
  }

  // One OpenSSL call (handshake or read), retried whenever the socket is ready again.
  template <class Call>
  struct Step {
    TlsSocket* tls;
    Call call;
    asio::mutable_buffer buffer;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t = 0) {
      if (ec = tls->usable(ec); ec) return complete(self, waited, ec, 0);
      ERR_clear_error();
      int result = call(tls->ssl_, buffer);
      if (result > 0) return complete(self, waited, {}, static_cast<std::size_t>(result));
      tls->waitOrFail(self, tls->afterFailure(result), waited);
    }
  };

  // Writes as much as the socket takes now; waits only when it took nothing.
  struct Write {
    TlsSocket* tls;
    asio::mutable_buffer buffer;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t = 0) {
      if (ec = tls->usable(ec); ec) return complete(self, waited, ec, 0);
      std::size_t written = 0;
      while (written < buffer.size()) {
        ERR_clear_error();
        int result = SSL_write(tls->ssl_, static_cast<char*>(buffer.data()) + written, clampSize(buffer.size() - written));
        if (result > 0) {
          written += static_cast<std::size_t>(result);
          tls->MarkProgress();
          continue;
        }
        Next next = tls->afterFailure(result);
        if (written > 0 && (next == Next::WaitRead || next == Next::WaitWrite)) break;
        tls->waitOrFail(self, next, waited);
        return;
      }
      complete(self, waited, {}, written);
    }
  };

  tcp::socket socket_;
  SSL* ssl_;
  SteadyClock::time_point last_write_ = SteadyClock::now();
};

// Reads one request head into its fields, bounding their number, and drops the body, bounding
// its size. Nothing of the body is kept.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_fields, std::size_t max_body) : max_fields_(max_fields), max_body_(max_body) {}

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  int Version() const { return version_; }
  const http::fields& Fields() const { return fields_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       ErrorCode&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, ErrorCode& ec) override {
    if (++field_count_ > max_fields_) {
      ec = http::error::header_limit;
      return;
    }
    fields_.insert(name, value);
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(beast::string_view body, ErrorCode& ec) override { return drop(body.size(), ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    return drop(body.size(), ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t drop(std::size_t size, ErrorCode& ec) {
    body_seen_ += size;
    if (body_seen_ > max_body_) ec = http::error::body_limit;
    return size;
  }

  std::size_t max_fields_;
  std::size_t max_body_;
  std::size_t field_count_ = 0;
  std::size_t body_seen_ = 0;
  std::string method_;
  std::string target_;
  int version_ = 11;
  http::fields fields_;
};

class Connection;

class PackageServer final : public HttpsPackageServer {
 public:
  PackageServer(std::vector<Route> routes, const ServerLimits& limits)
      : routes_(std::move(routes)),
        limits_(limits),
        loops_(makeLoops(limits.threads)),
        tls_(ssl::context::tls_server),
        acceptor_(*loops_.front()) {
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
    cap_ = connectionCap(limits_.max_connections);
    return {};
  }

  Result<void> Run(const Context& ctx, const std::function<void()>& on_listening) override;
  Result<void> Shutdown(const Context& ctx) override;
  void Close() override;

  const std::vector<Route>& Routes() const { return routes_; }
  const ServerLimits& Limits() const { return limits_; }
  bool Closing() const { return closing_.load(); }
  void Forget(Connection* connection);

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
  void forEachConnection(void (Connection::*action)());

  std::vector<Route> routes_;
  ServerLimits limits_;
  std::size_t cap_ = 0;

  // Declared before the loops: a connection still queued on a loop when the server goes away
  // takes itself off this list as it is destroyed.
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open_;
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
};

// One client connection: TLS handshake, then requests answered one after the other, each
// under its time limit.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(PackageServer& server, tcp::socket socket, ssl::context& tls)
      : server_(server),
        limits_(server.Limits()),
        stream_(std::move(socket), tls.native_handle()),
        watchdog_(stream_.get_executor()),
        buffer_(limits_.max_head_bytes + kChunkSize) {
    chunk_.reserve(kChunkSize + 4096);
  }
  ~Connection() { server_.Forget(this); }

  void Start() {
    if (server_.Closing()) return finish();
    phase_ = Phase::Handshake;
    setDeadline(SteadyClock::now() + limits_.handshake_and_head);
    stream_.async_handshake([self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->finish();
      self->readRequest(/*first=*/true);
    });
  }

  // For a graceful shutdown: a connection that is not answering a request ends now.
  void CloseIfIdle() {
    if (phase_ != Phase::Body && phase_ != Phase::Answer) finish();
  }
  void Close() { finish(); }
  asio::any_io_executor Executor() { return stream_.get_executor(); }

 private:
  enum class Phase { New, Handshake, Idle, Head, Body, Answer, Draining, Closed };

  void readRequest(bool first) {
    parser_.emplace(limits_.max_header_fields, limits_.max_discarded_body);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // bounded in RequestParser
    if (first) return readHead();
    if (server_.Closing()) return finish();
    if (buffer_.size() > 0) {  // the next request has begun already
      setDeadline(SteadyClock::now() + limits_.handshake_and_head);
      return readHead();
    }
    // Waiting for the next request: its head must begin within the idle limit.
    phase_ = Phase::Idle;
    setDeadline(SteadyClock::now() + limits_.keep_alive_idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
      if (ec) return self->finish();
      self->buffer_.commit(n);
      self->setDeadline(SteadyClock::now() + self->limits_.handshake_and_head);
      self->readHead();
    });
  }

  void readHead() {
    phase_ = Phase::Head;
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->onHead(ec);
    });
  }

  void onHead(ErrorCode ec) {
    if (ec) return onBrokenRequest(ec);
    unread_body_ = false;
    if (parser_->is_done()) return answer(/*close=*/false);
    auto length = parser_->content_length();
    if (length && *length > limits_.max_discarded_body) {
      unread_body_ = true;
      return answer(/*close=*/true);
    }
    phase_ = Phase::Body;
    if (beast::iequals(parser_->Fields()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](ErrorCode ec, std::size_t) {
        if (ec) return self->finish();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (!ec) return self->answer(/*close=*/false);
      if (ec == http::error::body_limit) {
        self->unread_body_ = true;
        return self->answer(/*close=*/true);
      }
      self->onBrokenRequest(ec);
    });
  }

  // The head or body could not be read: the client went, the time ran out, or what came is not
  // HTTP. Only the last gets an answer.
  void onBrokenRequest(ErrorCode ec) {
    if (phase_ == Phase::Closed || ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return finish();
    }
    unread_body_ = true;  // whatever follows is still on its way in
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return send(ErrorAnswer(431, "431 Request Header Fields Too Large"), /*close=*/true);
    }
    send(ErrorAnswer(400, "400 Bad Request"), /*close=*/true);
  }

  void answer(bool close) {
    const http::fields& fields = parser_->Fields();
    auto header = [&fields](std::string_view name) { return std::string(fields[beast::string_view(name.data(), name.size())]); };
    PlannedAnswer planned = PlanAnswer(server_.Routes(), parser_->Method(), parser_->Target(), header);
    if (planned.log_line) Log->Print(*planned.log_line);
    send(std::move(planned), close || !parser_->keep_alive());
  }

  void send(PlannedAnswer planned, bool close) {
    phase_ = Phase::Answer;
    answer_ = std::move(planned);
    keep_open_ = !close && !server_.Closing();
    if (!keep_open_) {
      answer_.headers.set(http::field::connection, "close");
    } else if (parser_ && parser_->Version() < 11 && answer_.headers.count(http::field::connection) == 0) {
      answer_.headers.set(http::field::connection, "keep-alive");
    }
    answer_.headers.set(http::field::date, FormatHttpTime(std::time(nullptr)));

    chunk_.clear();
    chunk_ += "HTTP/1.1 " + std::to_string(answer_.status) + " ";
    auto reason = http::obsolete_reason(http::int_to_status(answer_.status));
    chunk_.append(reason.data(), reason.size());
    chunk_ += "\r\n";
    for (const auto& field : answer_.headers) {
      chunk_.append(field.name_string().data(), field.name_string().size());
      chunk_ += ": ";
      chunk_.append(field.value().data(), field.value().size());
      chunk_ += "\r\n";
    }
    chunk_ += "\r\n";
    part_ = 0;
    part_offset_ = 0;
    text_sent_ = !answer_.send_body;
    stream_.MarkProgress();
    setDeadline(SteadyClock::now() + limits_.write_stall);
    writeNext();
  }

  // Fills chunk_ with the next bytes of the body, up to kChunkSize; false when the file cannot
  // give what its answer announced (cut short meanwhile): the connection must end.
  bool fillChunk() {
    if (!answer_.send_body) return true;
    if (!answer_.file) {
      if (!text_sent_) chunk_ += answer_.text;
      text_sent_ = true;
      return true;
    }
    while (chunk_.size() < kChunkSize && part_ < answer_.parts.size()) {
      const BodyPart& part = answer_.parts[part_];
      std::int64_t text_size = static_cast<std::int64_t>(part.text.size());
      if (part_offset_ < text_size) {
        chunk_.append(part.text, static_cast<std::size_t>(part_offset_), std::string::npos);
        part_offset_ = text_size;
        continue;
      }
      std::int64_t done = part_offset_ - text_size;
      if (done >= part.length) {
        ++part_;
        part_offset_ = 0;
        continue;
      }
      std::size_t room = kChunkSize - chunk_.size();
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(room), part.length - done));
      std::size_t at = chunk_.size();
      std::size_t n = 0;
      // Read straight into the buffer, without clearing the bytes first.
      chunk_.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
        auto read = answer_.file->ReadAt(data + at, want, part.offset + done);
        n = read ? *read : 0;
        return at + n;
      });
      if (n == 0) return false;
      part_offset_ += static_cast<std::int64_t>(n);
    }
    return true;
  }

  void writeNext() {
    if (!fillChunk()) return finish();
    if (chunk_.empty()) return answered();
    asio::async_write(stream_, asio::buffer(chunk_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->finish();
      self->chunk_.clear();
      self->writeNext();
    });
  }

  void answered() {
    answer_ = PlannedAnswer();
    if (keep_open_ && !server_.Closing()) return readRequest(/*first=*/false);
    if (!unread_body_) return finish();
    // Let the client see the answer: no more sending, and what it still sends is dropped.
    phase_ = Phase::Draining;
    ErrorCode ignored;
    stream_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(SteadyClock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
    drained_ = 0;
    drain();
  }

  void drain() {
    chunk_.resize(kChunkSize);
    stream_.Socket().async_read_some(asio::buffer(chunk_), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainBytes) return self->finish();
      self->drain();
    });
  }

  // The watchdog: ends the connection once the current step's time is up. An answer's time runs
  // from its last progress.
  void setDeadline(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    armWatchdog(deadline);
  }

  void armWatchdog(SteadyClock::time_point when) {
    watchdog_.expires_at(when);
    watchdog_.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (ec == asio::error::operation_aborted || self->phase_ == Phase::Closed) return;
      auto due = self->deadline_;
      if (self->phase_ == Phase::Answer) due = self->stream_.LastWrite() + self->limits_.write_stall;
      if (SteadyClock::now() < due) return self->armWatchdog(due);
      self->finish();
    });
  }

  void finish() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    watchdog_.cancel();
    ErrorCode ignored;
    stream_.Socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.Socket().close(ignored);
    answer_ = PlannedAnswer();  // the file closes now, not when the last handler is gone
  }

  PackageServer& server_;
  const ServerLimits& limits_;
  TlsSocket stream_;
  asio::steady_timer watchdog_;
  SteadyClock::time_point deadline_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::New;
  bool keep_open_ = false;
  bool unread_body_ = false;

  PlannedAnswer answer_;
  std::string chunk_;
  std::size_t part_ = 0;
  std::int64_t part_offset_ = 0;
  bool text_sent_ = false;
  std::size_t drained_ = 0;
};

std::size_t PackageServer::connectionCap(std::size_t wanted) {
  // As many descriptors as the system lets this process have; then connections that fit.
  std::optional<std::size_t> limit = RaiseOpenFileLimit();
  if (!limit) return wanted;
  std::size_t fit = *limit > kReservedDescriptors + 2 ? (*limit - kReservedDescriptors) / 2 : 1;
  return std::max<std::size_t>(1, std::min(wanted, fit));
}

void PackageServer::Forget(Connection* connection) {
  {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
  }
  releaseLoopsWhenDone();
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
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (open_.size() >= cap_) return;  // past the cap: the socket closes as it goes out of scope
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    connection = std::make_shared<Connection>(*this, std::move(socket), tls_);
    open_.emplace(connection.get(), connection);
  }
  asio::post(connection->Executor(), [connection] { connection->Start(); });
}

void PackageServer::forEachConnection(void (Connection::*action)()) {
  std::vector<std::shared_ptr<Connection>> open;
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
  forEachConnection(&Connection::CloseIfIdle);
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
  forEachConnection(&Connection::Close);
}

}  // namespace

Result<std::shared_ptr<HttpsPackageServer>> HttpsPackageServer::Build(const CertificateAndKey& identity,
                                                                      std::vector<Route> routes,
                                                                      const ServerLimits& limits) {
  auto server = std::make_shared<PackageServer>(std::move(routes), limits);
  TRY(server->Configure(identity));
  return std::shared_ptr<HttpsPackageServer>(server);
}

}  // namespace brivane
