#pragma once
// A development server on port 443 in a fresh working directory, and an HTTPS client for it
// (libcurl). For tests that run inside a private network namespace (tests/netns_run.sh).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include "base/context.h"
#include "captured_log.h"
#include "devserver/development_certificate.h"
#include "devserver/development_server.h"
#include "devserver/static_file.h"
#include "file_text.h"
#include "logging/log.h"
#include "system/broken_pipe_guard.h"
#include "temporary_working_directory.h"

namespace brivane::dev_server_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using fakes::CapturedLog;

inline bool portAnswers() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long new_connections = 0;  // 0 when the request went on an open connection
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::string certificate;  // the server certificate, PEM

  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::size_t Count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};

// The body received; the first piece may be held back for a while, as a slow client would.
struct BodySink {
  std::string* body;
  std::chrono::milliseconds stall;
};

inline std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  if (sink->stall.count() > 0) {
    std::this_thread::sleep_for(sink->stall);
    sink->stall = {};
  }
  sink->body->append(data, size * count);
  return size * count;
}

inline std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  auto* reply = static_cast<Reply*>(out);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a new response
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    reply->headers.emplace_back(name, value);
  }
  return size * count;
}

struct RequestOptions {
  std::vector<std::string> headers = {};
  bool head = false;
  curl_off_t max_speed = 0;  // bytes per second; 0 for no limit
  CURL* handle = nullptr;    // reuse a connection
  std::atomic<curl_off_t>* progress = nullptr;
  const char* target = nullptr;  // the request target as sent, when not the URL's
  const char* method = nullptr;  // other than GET or HEAD
  std::optional<std::string> body = std::nullopt;
  std::chrono::milliseconds stall{0};  // before taking the first piece of the answer
  long timeout_seconds = 60;
};

inline int onProgress(void* out, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  static_cast<std::atomic<curl_off_t>*>(out)->store(now);
  return 0;
}

// Fetches https://127.0.0.1<path>, trusting only the certificate that the server made.
inline Reply fetch(const std::string& path, const RequestOptions& options = {}) {
  Reply reply;
  CURL* curl = options.handle != nullptr ? options.handle : curl_easy_init();
  std::string url = "https://127.0.0.1" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, kCertificateFileName);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeout_seconds);
  if (options.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, options.body->data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method);
  curl_easy_setopt(curl, CURLOPT_NOBODY, options.head ? 1L : 0L);
  BodySink sink{&reply.body, options.stall};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, options.max_speed);
  curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, options.target);
  if (options.progress != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options.progress);
  }
  curl_slist* list = nullptr;
  for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.new_connections);
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr && info->num_of_certs > 0) {
    for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
      std::string entry = item->data;
      if (entry.starts_with("Cert:")) reply.certificate = entry.substr(5);
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (options.handle == nullptr) curl_easy_cleanup(curl);
  return reply;
}


inline std::string lastModified(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return FormatHttpTime(st.st_mtim.tv_sec);
}

inline std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// A plain TCP connection to 127.0.0.1:443; -1 when it cannot be made.
inline int connectTcp() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server ends the connection (end of stream or reset) within limit; what it sends
// meanwhile is read and dropped.
inline bool closedByServerWithin(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// A TLS connection to 127.0.0.1:443 that sends and reads raw bytes, for requests that no HTTP
// client library would send. The server's certificate is not checked: these tests are about
// what follows the handshake.
class RawTlsClient {
 public:
  RawTlsClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
    fd_ = connectTcp();
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "127.0.0.1");
    handshaken_ = SSL_connect(ssl_) == 1;
    timeval tick{0, 50 * 1000};  // reads wait in short steps, so that a time limit holds
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  ~RawTlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool Ready() const { return handshaken_; }
  int Descriptor() const { return fd_; }

  // False once the server no longer takes what is sent.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the text has come, the server has closed, or the time is up; gives all that
  // came. Closed() tells whether the server closed.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds limit, std::size_t max_bytes = 1 << 30) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < deadline && got.size() < max_bytes) {
      if (!text.empty() && got.find(text) != std::string::npos) break;
      int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, max_bytes - got.size())));
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EINTR))) {
        ERR_clear_error();
        continue;
      }
      closed_ = true;
      ERR_clear_error();
      break;
    }
    return got;
  }
  // Everything until the server closes or the time is up.
  std::string ReadAll(std::chrono::milliseconds limit) { return ReadUntil("", limit); }
  bool Closed() const { return closed_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
  bool closed_ = false;
};

// How many answers the raw bytes hold (status lines; the bodies served here hold none).
inline std::size_t countAnswers(const std::string& raw) {
  std::size_t count = 0;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

// A running development server in a fresh working directory.
class DevServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    // The raw TLS client, on this thread, writes to connections that the server may have ended
    // already. The server's threads are left as they are: they must guard themselves.
    client_pipe_.emplace();
    ASSERT_FALSE(portAnswers()) << "port 443 is taken: run inside tests/netns_run.sh";
    workdir_.emplace("brivane-serve");
    WriteFileText("server.json", "{\"version\": \"1.2.3\"}\n");
    package_ = randomBytes(100000);
    WriteFileText("plugin_1.2.3.zip", package_);
  }

  void TearDown() override {
    if (thread_.joinable()) {
      (void)server_.Shutdown(ctx_);
      ctx_.Cancel();
      thread_.join();
    }
    workdir_.reset();
    client_pipe_.reset();
  }

  void Start(const std::string& version = "1.2.3") {
    server_.URL = "127.0.0.1";
    server_.Version = version;
    thread_ = std::thread([this] {
      // As in the tool: the server's threads do not inherit this thread's guard.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
      result_ = server_.Serve(ctx_);
    });
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!portAnswers() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(portAnswers()) << "the server did not start listening";
  }

  // Waits for Serve to return and gives its result.
  Result<void> Stopped() {
    thread_.join();
    return result_;
  }

  std::optional<BrokenPipeGuard> client_pipe_;
  CapturedLog log_;
  Context ctx_;
  Server server_;
  std::thread thread_;
  Result<void> result_;
  std::string package_;
  std::optional<fakes::TemporaryWorkingDirectory> workdir_;
};

}  // namespace brivane::dev_server_test
