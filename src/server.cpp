#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "certificate.h"
#include "functions.h"
#include "certificate_text.h"
#include "log_adapter.h"
#include "static_file.h"

namespace brivane {
namespace {

constexpr int kPort = 443;
constexpr const char* kExampleHostName = "devbox.example.com";
// Bytes read from a file and handed to TLS at a time; a download's memory does not grow with
// the file.
constexpr std::size_t kChunkSize = 64 * 1024;
// How often a graceful shutdown looks again at its connections and its context, and how often
// the watcher looks at the run's context.
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
constexpr auto kWatchPoll = std::chrono::milliseconds(50);

Result<std::size_t> readStandardInput(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(std::string("read /dev/stdin: ") + std::strerror(errno));
  }
}

// Everything up to and including the first line feed, or up to the end of input. Read a byte at
// a time, so that later prompts still find the rest of the input. failed: the input ended before
// a line feed, or could not be read.
struct TypedLine {
  std::string text;
  bool failed = false;
};

TypedLine readHostLine(const HostSources& sources) {
  TypedLine line;
  for (;;) {
    char c = 0;
    auto n = sources.read(&c, 1);
    if (!n || *n == 0) {
      line.failed = true;
      return line;
    }
    line.text.push_back(c);
    if (c == '\n') return line;
  }
}

// Dotted decimal when the entry is an IPv4 interface address (with a mask, not loopback).
std::optional<std::string> usableIPv4(const InterfaceAddress& entry) {
  if (!entry.has_netmask) return std::nullopt;
  const std::vector<std::uint8_t>& ip = entry.ip;
  std::size_t start;
  if (ip.size() == 4) {
    start = 0;
  } else if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
             ip[10] == 0xFF && ip[11] == 0xFF) {
    start = 12;
  } else {
    return std::nullopt;
  }
  if (ip[start] == 127) return std::nullopt;
  return std::to_string(ip[start]) + "." + std::to_string(ip[start + 1]) + "." + std::to_string(ip[start + 2]) +
         "." + std::to_string(ip[start + 3]);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// ---- Response headers ----

void setHeader(httplib::Headers& h, const std::string& name, const std::string& value) {
  h.erase(name);
  h.emplace(name, value);
}

void setDefaultHeader(httplib::Headers& h, const std::string& filename) {
  setHeader(h, "Expires", "0");
  setHeader(h, "Connection", "Keep-Alive");
  bool zip = filename.size() >= 4 && filename.compare(filename.size() - 4, 4, ".zip") == 0;
  setHeader(h, "Content-Type", zip ? "application/zip" : "application/json");
  setHeader(h, "Cache-Control", "must-revalidate, no-transform");
  setHeader(h, "Content-Disposition", "attachment; filename=" + filename);
}

// A plain-text error answer. Headers that describe the file or its caching no longer apply.
void serveError(httplib::Response& res, int status, const std::string& text) {
  for (const char* name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Length"}) {
    res.headers.erase(name);
  }
  setHeader(res.headers, "Content-Type", "text/plain; charset=utf-8");
  setHeader(res.headers, "X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = text + "\n";
}

void serveOpenError(httplib::Response& res, int code) {
  if (code == ENOENT || code == ENOTDIR) {
    serveError(res, 404, "404 page not found");
  } else if (code == EACCES || code == EPERM) {
    serveError(res, 403, "403 Forbidden");
  } else {
    serveError(res, 500, "500 Internal Server Error");
  }
}

// ---- Static files ----

// An open file and the parts of it to send; streamed a chunk at a time.
class FileBody {
 public:
  FileBody(int fd, std::vector<BodyPart> parts) : fd_(fd), parts_(std::move(parts)), buffer_(kChunkSize) {}
  ~FileBody() { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  // Sends the next piece at offset (bytes of the body sent so far).
  bool Provide(std::size_t offset, httplib::DataSink& sink) {
    std::int64_t at = static_cast<std::int64_t>(offset);
    while (part_ < parts_.size() && at >= part_start_ + partSize(parts_[part_])) {
      part_start_ += partSize(parts_[part_]);
      ++part_;
    }
    if (part_ == parts_.size()) return false;
    const BodyPart& part = parts_[part_];
    std::int64_t within = at - part_start_;
    std::int64_t text_size = static_cast<std::int64_t>(part.text.size());
    if (within < text_size) {
      sink.write(part.text.data() + within, static_cast<std::size_t>(text_size - within));
      return true;
    }
    std::int64_t file_at = part.offset + (within - text_size);
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(buffer_.size()), part.offset + part.length - file_at));
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.data(), want, file_at);
    } while (n < 0 && errno == EINTR);
    // A file cut short while being sent ends the answer (and with it the connection).
    if (n <= 0) return false;
    sink.write(buffer_.data(), static_cast<std::size_t>(n));
    return true;
  }

 private:
  static std::int64_t partSize(const BodyPart& p) { return static_cast<std::int64_t>(p.text.size()) + p.length; }

  int fd_;
  std::vector<BodyPart> parts_;
  std::vector<char> buffer_;
  std::size_t part_ = 0;
  std::int64_t part_start_ = 0;
};

// Random, so that it cannot occur in the file's bytes by design.
std::string newBoundary() {
  char text[17];
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(RandomNumber()));
    out += text;
  }
  return out;
}

// Answers with the file at path, opened afresh for this request.
void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return serveOpenError(res, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return serveOpenError(res, code);
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory is not a file to download: send the client to the directory's own path.
    ::close(fd);
    std::string location = path.substr(path.rfind('/') + 1) + "/";
    std::size_t query = req.target.find('?');
    if (query != std::string::npos && query + 1 < req.target.size()) location += req.target.substr(query);
    setHeader(res.headers, "Location", location);
    res.status = 301;
    return;
  }

  std::string content_type = res.get_header_value("Content-Type");
  auto header = [&req](std::string_view name) { return req.get_header_value(std::string(name).c_str()); };
  FilePlan plan = PlanFileAnswer(req.method, header, static_cast<std::int64_t>(st.st_size),
                                 {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, content_type, newBoundary());
  if (!plan.last_modified.empty()) setHeader(res.headers, "Last-Modified", plan.last_modified);
  switch (plan.kind) {
    case FilePlan::Kind::NotModified:
      ::close(fd);
      for (const char* name : {"Content-Type", "Content-Length", "Content-Encoding"}) res.headers.erase(name);
      res.status = plan.status;
      return;
    case FilePlan::Kind::PreconditionFailed:
      ::close(fd);
      res.status = plan.status;
      return;
    case FilePlan::Kind::RangeNotSatisfiable:
      ::close(fd);
      if (!plan.content_range.empty()) setHeader(res.headers, "Content-Range", plan.content_range);
      return serveError(res, plan.status, plan.error);
    case FilePlan::Kind::Content:
      break;
  }

  if (!plan.content_type.empty()) content_type = plan.content_type;
  if (!plan.content_range.empty()) setHeader(res.headers, "Content-Range", plan.content_range);
  setHeader(res.headers, "Accept-Ranges", "bytes");
  res.status = plan.status;
  if (plan.content_length == 0) {
    ::close(fd);
    return;  // the library sends "Content-Length: 0"
  }
  auto body = std::make_shared<FileBody>(fd, std::move(plan.body));
  res.headers.erase("Content-Type");  // set again, once, by the provider below
  res.set_content_provider(
      static_cast<std::size_t>(plan.content_length), content_type,
      [body](std::size_t offset, std::size_t, httplib::DataSink& sink) { return body->Provide(offset, sink); },
      [body](bool) mutable { body.reset(); });
}

// ---- Connections ----

// The server's open connections, so that a shutdown can end the idle ones and a close all of
// them. A connection is listed from the start of its TLS handshake until its TLS state is freed;
// the library frees that state before it closes the socket, so a listed descriptor is open.
class Connections {
 public:
  void Add(const SSL* ssl, int fd) {
    std::lock_guard lock(mutex_);
    open_.emplace(ssl, State{fd, false});
  }
  void Remove(const SSL* ssl) {
    std::lock_guard lock(mutex_);
    open_.erase(ssl);
  }
  void SetActive(const SSL* ssl, bool active) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(ssl);
    if (it != open_.end()) it->second.active = active;
  }
  // Shuts the sockets down; each connection's task then sees the end and closes its socket.
  void End(bool idle_only) {
    std::lock_guard lock(mutex_);
    for (const auto& [ssl, state] : open_) {
      if (!idle_only || !state.active) ::shutdown(state.fd, SHUT_RDWR);
    }
  }

 private:
  struct State {
    int fd;
    bool active;  // a request is being answered
  };
  std::mutex mutex_;
  std::unordered_map<const SSL*, State> open_;
};

extern "C" void forgetConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != nullptr) static_cast<Connections*>(ptr)->Remove(static_cast<SSL*>(parent));
}

// Index of the connection list in each TLS connection's extra data; its free function takes
// the connection off the list when the library frees the connection's TLS state.
int connectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forgetConnection);
  return index;
}

// The connection that this task is serving. Each connection is served start to end on one task,
// and some answers (a Range header the library refuses) are given before the library has
// attached the connection to the request.
thread_local const SSL* current_connection = nullptr;

extern "C" void noteHandshake(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  SSL* conn = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(conn, connectionIndex()) != nullptr) return;  // a renegotiation
  auto* connections = static_cast<Connections*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (connections == nullptr) return;
  current_connection = ssl;
  connections->Add(ssl, SSL_get_fd(ssl));
  SSL_set_ex_data(conn, connectionIndex(), connections);
}

const SSL* connectionOf(const httplib::Request& req) { return req.ssl != nullptr ? req.ssl : current_connection; }

// One task per connection, as many as there are connections; all are awaited at shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.push_back({std::thread([fn, done] {
                          fn();
                          done->store(true);
                        }),
                        done});
    } catch (const std::system_error&) {
      fn();  // no thread to be had: answer this connection before accepting the next
    }
  }
  void shutdown() override {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (Task& task : tasks) task.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
};

struct Route {
  std::string path;      // matched exactly
  std::string filename;  // served from the working directory
  bool log_request;
};

}  // namespace

// ---- The HTTPS server ----

class HttpsServer final : public httplib::SSLServer {
 public:
  static Result<std::shared_ptr<HttpsServer>> Build(CertificateAndKey identity, std::vector<Route> routes) {
    auto connections = std::make_shared<Connections>();
    std::string tls_error;
    auto server = std::shared_ptr<HttpsServer>(
        new HttpsServer(identity, connections, std::move(routes), tls_error));
    if (!server->is_valid()) return Fail("TLS configuration: " + tls_error);
    return server;
  }

  // Serves until closed; closes at once when ctx is cancelled. Returns only when every
  // connection has ended and the watcher no longer looks at ctx.
  Result<void> Run(const Context& ctx, const std::function<void()>& on_listening) {
    std::thread watcher([this, &ctx] {
      while (!ctx.WaitFor(kWatchPoll)) {
        std::lock_guard lock(mutex_);
        if (serving_over_) return;
      }
      Close();
    });
    Result<void> result = listenAndServe(on_listening);
    {
      std::lock_guard lock(mutex_);
      serving_over_ = true;
    }
    watcher.join();
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_all();
    return result;
  }

  Result<void> Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mutex_);
      stopAccepting();
    }
    for (;;) {
      // Again on each round: a connection that has just answered its request is idle now.
      connections_->End(/*idle_only=*/true);
      {
        std::unique_lock lock(mutex_);
        if (finished_changed_.wait_for(lock, kShutdownPoll, [this] { return finished_; })) return {};
      }
      if (ctx.Done()) return Fail("context canceled");
    }
  }

  // Stops accepting and ends every connection at once, active or idle.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      stopAccepting();
    }
    connections_->End(/*idle_only=*/false);
  }

 private:
  // The TLS set-up runs inside the base's constructor, before any member here exists.
  HttpsServer(const CertificateAndKey& identity, std::shared_ptr<Connections> connections,
              std::vector<Route> routes, std::string& tls_error)
      : httplib::SSLServer([&identity, &tls_error, raw = connections.get()](SSL_CTX& ctx) {
          // The same identity for every handshake, whatever name the client asks for.
          if (SSL_CTX_use_certificate(&ctx, identity.certificate.get()) != 1 ||
              SSL_CTX_use_PrivateKey(&ctx, identity.key.get()) != 1) {
            char reason[256] = "certificate or key not accepted";
            if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
            ERR_clear_error();
            tls_error = reason;
            return false;
          }
          connectionIndex();
          SSL_CTX_set_app_data(&ctx, raw);
          SSL_CTX_set_info_callback(&ctx, noteHandshake);
          return true;
        }),
        connections_(std::move(connections)),
        routes_(std::move(routes)) {
    new_task_queue = [] { return new ConnectionThreads; };
    // Only SO_REUSEADDR (the library would also set SO_REUSEPORT, which lets a second server
    // share a port that is in use instead of failing), and IPv4 on the IPv6 socket too.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      int no = 0;
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    });
    // No time-outs and no limit on the requests of one connection: a download may stall for a
    // while, and vCenter may keep its connection between requests. The values stand for "never"
    // and stay within what the library can turn into milliseconds.
    constexpr time_t kNever = 1000000;  // seconds, about eleven days
    set_read_timeout(kNever);
    set_write_timeout(kNever);
    set_keep_alive_timeout(kNever);
    set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return route(req, res);
    });
    // A request body is read, and dropped, before the answer, so that the connection stays in
    // step; it is never held in memory. The library calls these for the methods that may carry
    // a body, whatever the path.
    const std::string any_path = R"([\s\S]*)";
    auto after_body = [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& content) {
      // Plain bytes, whatever the body claims to be (form data, compressed): nothing looks at it.
      auto& headers = const_cast<httplib::Request&>(req).headers;
      headers.erase("Content-Type");
      headers.erase("Content-Encoding");
      if (content([](const char*, std::size_t) { return true; })) answer(req, res);
      // Otherwise the body could not be read (broken chunks): the library's 400 goes out.
    };
    Post(any_path, after_body);
    Put(any_path, after_body);
    Patch(any_path, after_body);
    Delete(any_path, after_body);
    set_error_handler(HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;
      if (res.status == 416 && req.has_header("Range")) {
        // The library refuses Range headers that it cannot read before any handler runs. The
        // request is answered like any other: the file, its own 416, or not found.
        res.status = 200;
        answer(req, res);
        return HandlerResponse::Handled;
      }
      if (res.status != 404) return HandlerResponse::Unhandled;
      serveError(res, 404, "404 page not found");
      return HandlerResponse::Handled;
    }));
    set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      // When the library ends the connection it adds "Connection: close": that one stands. So
      // does ours once the server is shutting down.
      bool close = closing_.load();
      auto [first, last] = res.headers.equal_range("Connection");
      for (auto it = first; it != last; ++it) close = close || it->second == "close";
      if (close) setHeader(res.headers, "Connection", "close");
      if (res.status == 304) res.headers.erase("Content-Length");
      // The library offers ranges on every answer to HEAD; only a file's answer takes them.
      if (res.status != 200 && res.status != 206) res.headers.erase("Accept-Ranges");
      res.headers.erase("Keep-Alive");  // it would only announce the "never" above
      setHeader(res.headers, "Date", FormatHttpTime(std::time(nullptr)));
    });
    auto connections_seen = connections_;
    set_logger([connections_seen](const httplib::Request& req, const httplib::Response&) {
      connections_seen->SetActive(connectionOf(req), false);  // the answer has been sent
    });
  }

  // Before the request body has been read. A body of POST, PUT, PATCH or DELETE is read first
  // (the handlers above); a request without one is answered at once.
  httplib::Server::HandlerResponse route(const httplib::Request& req, httplib::Response& res) {
    bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    bool has_body = req.has_header("Transfer-Encoding") ||
                    (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (body_method && has_body) {
      connections_->SetActive(connectionOf(req), true);
      return HandlerResponse::Unhandled;
    }
    answer(req, res);
    return HandlerResponse::Handled;
  }

  // The route's file, whatever the method, or not found.
  void answer(const httplib::Request& req, httplib::Response& res) {
    connections_->SetActive(connectionOf(req), true);
    // Byte ranges are answered by serveFile from the file's real size; the library's own copy of
    // them would cut the answer a second time, and error answers too.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (std::any_of(req.target.begin(), req.target.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
      return serveError(res, 400, "400 Bad Request");
    }
    for (const Route& r : routes_) {
      if (req.path != r.path) continue;
      if (r.log_request) Log->Print("Plugin file request: " + req.target + "\n");
      setDefaultHeader(res.headers, r.filename);
      return serveFile(req, res, "./" + r.filename);
    }
    serveError(res, 404, "404 page not found");
  }

  Result<void> listenAndServe(const std::function<void()>& on_listening) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(SERVER_CLOSED);
      errno = 0;
      bool bound = bind_to_port("::", kPort);
      int code = errno;
      if (!bound && (code == EAFNOSUPPORT || code == EADDRNOTAVAIL)) {  // no IPv6 on this host
        errno = 0;
        bound = bind_to_port("0.0.0.0", kPort);
        code = errno;
      }
      if (!bound) {
        return Fail("listen tcp :" + std::to_string(kPort) + ": " +
                    (code != 0 ? std::strerror(code) : "cannot listen"));
      }
    }
    on_listening();  // the socket listens: connections wait in its backlog from here on
    errno = 0;
    listen_after_bind();
    int code = errno;
    std::lock_guard lock(mutex_);
    // The library has closed the listening socket by now: never touch it again.
    svr_sock_.store(INVALID_SOCKET);
    listener_shut_ = true;
    if (closed_) return Fail(SERVER_CLOSED);
    return Fail("accept tcp :" + std::to_string(kPort) + ": " + (code != 0 ? std::strerror(code) : "failed"));
  }

  // Called with mutex_ held. The listening socket is shut down, not closed: the accept loop then
  // ends and the library closes the socket itself. Until the loop has ended the library still
  // holds the socket as valid, and that is what lets answers in progress run to their end (it
  // stops sending a body as soon as it sees the socket gone).
  void stopAccepting() {
    closed_ = true;
    closing_.store(true);
    if (listener_shut_) return;
    socket_t sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      listener_shut_ = true;
    }
  }

  std::shared_ptr<Connections> connections_;
  std::vector<Route> routes_;

  std::mutex mutex_;
  bool closed_ = false;         // no more accepting, also before listening has begun
  bool listener_shut_ = false;  // the listening socket is being or has been closed
  std::atomic<bool> closing_ = false;
  bool serving_over_ = false;  // listening has ended
  bool finished_ = false;      // ... and the watcher has stopped
  std::condition_variable finished_changed_;
};

// ---- Server record ----

HostSources HostSources::System() { return {InterfaceAddresses, readStandardInput}; }

std::string GetLocalIP() { return GetLocalIP(HostSources::System()); }

std::string GetLocalIP(const HostSources& sources) {
  auto addresses = sources.addresses();
  if (!addresses) {
    Log->Error(addresses.error());
    addresses = std::vector<InterfaceAddress>{};
  }
  std::string chosen;
  for (const InterfaceAddress& entry : *addresses) {
    auto text = usableIPv4(entry);
    if (text && text->starts_with("10.246")) chosen = *text;  // the last match wins
  }
  if (!chosen.empty()) {
    Log->Print("Using host IP: " + chosen + "\n");
    return chosen;
  }
  Log->Print(std::string("Failed to find ipv4 address, enter desired host address or hostname (e.g. 192.168.0.153 or ") +
             kExampleHostName + "): ");
  TypedLine line = readHostLine(sources);
  if (line.text.empty() || line.failed) Log->Error("Failed to read host");
  return line.text;
}

Result<void> ValidatePluginVersion(std::string_view version) {
  bool bad = version.find('/') != std::string_view::npos || version.find('\\') != std::string_view::npos ||
             version.find("..") != std::string_view::npos ||
             std::any_of(version.begin(), version.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
  if (bad) return Fail("Invalid plugin version: " + Quote(version));
  return {};
}

std::shared_ptr<Server> CreateServer(const std::string& version) {
  return CreateServer(version, HostSources::System());
}

std::shared_ptr<Server> CreateServer(const std::string& version, const HostSources& sources) {
  if (auto valid = ValidatePluginVersion(version); !valid) {
    Log->Error(valid.error());
    return nullptr;
  }
  std::string address = TrimSpace(GetLocalIP(sources));
  if (address.empty()) return nullptr;
  auto server = std::make_shared<Server>();
  server->URL = address;
  server->Version = version;
  return server;
}

Result<void> Server::Serve(const Context& ctx) {
  TRY(ValidatePluginVersion(Version));
  TRY_ASSIGN(CertificateAndKey identity, loadOrCreateCertificate(URL));
  {
    const std::string der = CertificateDer(identity.certificate.get());
    if (der.empty()) return Fail("the server certificate cannot be encoded");
    std::lock_guard lock(server_mutex_);
    thumbprint_ = ThumbprintSHA1(der);
  }
  std::vector<Route> routes = {{"/server.json", "server.json", false}};
  std::string filename = "plugin_" + Version + ".zip";
  std::string route = "/" + filename;
  Log->Print("Registering plugin route: " + route + " for file: " + filename + "\n");
  routes.push_back({route, filename, true});
  TRY_ASSIGN(std::shared_ptr<HttpsServer> https, HttpsServer::Build(std::move(identity), std::move(routes)));
  {
    std::lock_guard lock(server_mutex_);
    server = https;
  }
  return https->Run(ctx, [this] { markListening(); });
}

void Server::markListening() {
  {
    std::lock_guard lock(server_mutex_);
    listening_ = true;
  }
  listening_changed_.notify_all();
}

std::string Server::CertificateThumbprint() const {
  std::lock_guard lock(server_mutex_);
  return thumbprint_;
}

bool Server::WaitUntilListening(std::chrono::milliseconds limit) {
  std::unique_lock lock(server_mutex_);
  return listening_changed_.wait_for(lock, limit, [this] { return listening_; });
}

Result<void> Server::Shutdown(const Context& ctx) {
  std::shared_ptr<HttpsServer> https;
  {
    std::lock_guard lock(server_mutex_);
    https = server;
  }
  if (!https) return {};
  return https->Shutdown(ctx);
}

}  // namespace brivane
