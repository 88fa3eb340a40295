#pragma once
// The development server's TLS on a connection's socket.
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "devserver/boost_net.h"

namespace brivane {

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

}  // namespace brivane
