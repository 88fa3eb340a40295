#pragma once
// Loopback servers for tests that run in a private network namespace: a TLS server with a
// fresh self-signed certificate, and a plain TCP listener whose connections a test inspects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_certificate.h"
#include "tls/trust_store.h"

namespace brivane::fakes {

inline int ListenOn(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on " + ip + ":" + std::to_string(port));
  }
  return fd;
}

// A certificate authority for one test, and a trust store that holds it (on top of the system's).
struct TestCa {
  SelfSignedCert ca{"Brivane Netns Test CA", nullptr, "", true};
  std::string pem_path;
  std::shared_ptr<const TrustStore> trust;

  TestCa() {
    char path[] = "/tmp/brivane-test-ca-XXXXXX";
    int fd = mkstemp(path);
    std::string pem = ca.Pem();
    if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) throw std::runtime_error("ca");
    close(fd);
    pem_path = path;
    auto loaded = TrustStore::Load(pem_path);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    trust = *loaded;
  }
  ~TestCa() { unlink(pem_path.c_str()); }
};

// Serves TLS handshakes on ip:port in a thread; records the server names that clients asked for.
class TlsServer {
 public:
  enum class Mode { Handshake, Silent, CloseAtOnce };

  TlsServer(const std::string& ip, int port, Mode mode = Mode::Handshake)
      : cert_(ip), mode_(mode), listen_fd_(ListenOn(ip, port)) {
    start();
  }
  // A certificate issued by ca for the names in subject_alt_names (see SelfSignedCert).
  TlsServer(const std::string& ip, int port, const TestCa& ca, const std::string& subject_alt_names)
      : cert_(ip, &ca.ca, subject_alt_names), mode_(Mode::Handshake), listen_fd_(ListenOn(ip, port)) {
    start();
  }
  void start() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, cert_.key.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  const std::string& der() const { return cert_.der; }
  std::vector<std::string> server_names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  void serve() {
    // A client that hangs up first must not end the test process through this thread's writes.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (mode_ == Mode::Silent) {
        held_.push_back(fd);
        continue;
      }
      if (mode_ == Mode::Handshake) {
        timeval limit{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          std::lock_guard lock(mutex_);
          names_.push_back(name ? name : "");
        }
        SSL_free(ssl);
      }
      close(fd);
    }
  }

  SelfSignedCert cert_;
  Mode mode_;
  int listen_fd_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::thread thread_;
};

// A plain listener; connections wait in its queue until the test accepts them.
class TcpListener {
 public:
  TcpListener(const std::string& ip, int port) : fd_(ListenOn(ip, port)) {}
  ~TcpListener() {
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Accepts one waiting connection; -1 when none is there.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return -1;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }
  // True when the client has closed the accepted connection.
  static bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  std::vector<int> accepted_;
};

}  // namespace brivane::fakes
