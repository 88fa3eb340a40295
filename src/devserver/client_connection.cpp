#include "devserver/client_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "devserver/request_parser.h"
#include "devserver/static_file.h"
#include "devserver/tls_socket.h"

namespace brivane {
namespace {

// Bytes of an answer handed to TLS at a time; a download's memory does not grow with the file.
constexpr std::size_t kChunkSize = 64 * 1024;
// After an answer that ends the connection while the client may still be sending (a body too
// large to read, a broken request), what it sends is read and dropped for a moment, so that the
// close does not turn into a reset that destroys the answer on its way.
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

// One client connection: TLS handshake, then requests answered one after the other, each
// under its time limit.
class Connection final : public ClientConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionHost& server, tcp::socket socket, ssl::context& tls)
      : server_(server),
        limits_(server.Limits()),
        stream_(std::move(socket), tls.native_handle()),
        watchdog_(stream_.get_executor()),
        buffer_(limits_.max_head_bytes + kChunkSize) {
    chunk_.reserve(kChunkSize + 4096);
  }
  ~Connection() { server_.Forget(this); }

  void Start() override {
    if (server_.Closing()) return finish();
    phase_ = Phase::Handshake;
    setDeadline(SteadyClock::now() + limits_.handshake_and_head);
    stream_.async_handshake([self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->finish();
      self->readRequest(/*first=*/true);
    });
  }

  void CloseIfIdle() override {
    if (phase_ != Phase::Body && phase_ != Phase::Answer) finish();
  }
  void Close() override { finish(); }
  asio::any_io_executor Executor() override { return stream_.get_executor(); }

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
    // Waiting for the next request: its head must begin within the idle limit. Meanwhile the
    // connection may be told to make room for a new one, and then ends rather than answer.
    phase_ = Phase::Idle;
    server_.EnterIdle(this);
    setDeadline(SteadyClock::now() + limits_.keep_alive_idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
      if (ec || !self->server_.LeaveIdle(self.get())) return self->finish();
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
    if (planned.log_line) server_.LogRequest(*planned.log_line, parser_->Target());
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

  // Whether fillChunk has taken the whole body.
  bool bodyTaken() const {
    if (!answer_.send_body) return true;
    if (!answer_.file) return text_sent_;
    for (std::size_t p = part_; p < answer_.parts.size(); ++p) {
      const BodyPart& part = answer_.parts[p];
      const std::int64_t whole = static_cast<std::int64_t>(part.text.size()) + part.length;
      if ((p == part_ ? part_offset_ : 0) < whole) return false;
    }
    return true;
  }

  void writeNext() {
    if (!fillChunk()) return finish();
    if (chunk_.empty()) return answered();
    if (keep_open_ && bodyTaken()) server_.AnswerEnds(this);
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

  ConnectionHost& server_;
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

}  // namespace

std::shared_ptr<ClientConnection> MakeClientConnection(ConnectionHost& host, tcp::socket socket, ssl::context& tls) {
  return std::make_shared<Connection>(host, std::move(socket), tls);
}

}  // namespace brivane
