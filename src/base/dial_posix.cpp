#include "base/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string systemMessage(int err) { return LowercaseFirstLetter(SocketErrorText(err)); }

std::string numericAddress(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

// One connect attempt; the error names the numeric address as the operator would look it up.
std::optional<Error> connectOnce(const addrinfo& ai, SteadyClock::time_point until, TcpConnection& out) {
  const std::string where = "dial tcp " + numericAddress(ai.ai_addr, ai.ai_addrlen);
  int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return Error{where + ": socket: " + systemMessage(errno)};
  TcpConnection conn(fd);
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error{where + ": connect: " + systemMessage(errno)};
    if (int waited = WaitForSocket(fd, SocketReady::ToWrite, until); waited == ETIMEDOUT)
      return Error{where + ": i/o timeout", ErrorKind::TimeOut};
    else if (waited != 0)
      return Error{where + ": poll: " + systemMessage(waited)};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Error{where + ": connect: " + systemMessage(soerr)};
  }
  out = std::move(conn);
  return std::nullopt;
}


using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One name lookup, shared between the dialer and the thread that runs it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;  // the dialer gave up waiting: the thread frees the answer
  int rc = 0;
  addrinfo* found = nullptr;
};

// The addresses of host:port, or an error once the deadline has passed: the limit covers the
// lookup too, and a name server that never answers would otherwise hold the resolver for
// several times 5 s. getaddrinfo cannot be interrupted, so it runs on a thread of its own.
Result<AddressList> lookup(const HostPort& hp, SteadyClock::time_point deadline) {
  auto state = std::make_shared<Lookup>();
  try {
    std::thread([state, host = hp.host, port = hp.port.empty() ? std::string("0") : hp.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* found = nullptr;
      // An empty host resolves to this machine's loopback addresses.
      int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      std::lock_guard lock(state->mutex);
      if (state->abandoned) {
        if (rc == 0) freeaddrinfo(found);
        return;
      }
      state->rc = rc;
      state->found = found;
      state->done = true;
      state->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail("dial tcp: lookup " + hp.host + ": " + e.what());
  }
  std::unique_lock lock(state->mutex);
  if (!state->finished.wait_until(lock, deadline, [&] { return state->done; })) {
    state->abandoned = true;
    return Fail(ErrorKind::TimeOut, "dial tcp: lookup " + hp.host + ": i/o timeout");
  }
  if (state->rc != 0) {
    if (state->rc == EAI_SERVICE) return Fail("dial tcp: lookup tcp/" + hp.port + ": unknown port");
    std::string why = (state->rc == EAI_NONAME || state->rc == EAI_NODATA) ? "no such host" : gai_strerror(state->rc);
    return Fail("dial tcp: lookup " + hp.host + ": " + why);
  }
  return AddressList(state->found, &freeaddrinfo);
}
}  // namespace

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) close(fd_);
}

int LastSocketError() { return errno; }

void ClearSocketError() { errno = 0; }

std::string SocketErrorText(int code) { return std::strerror(code); }

int SocketErrno(int code) { return code; }

bool IsIpAddressLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int WaitForSocket(int fd, SocketReady ready, SteadyClock::time_point deadline) {
  const short events = ready == SocketReady::ToRead ? POLLIN : POLLOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

Result<TcpConnection> DialTcp(std::string_view address, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  TRY_ASSIGN(HostPort hp, SplitHostPort(address));
  TRY_ASSIGN(AddressList list, lookup(hp, deadline));
  addrinfo* found = list.get();

  size_t count = 0;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) ++count;
  std::optional<Error> first_error;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next, --count) {
    // Leave later addresses a share of the time, as a dialer that tries them in turn should.
    auto now = SteadyClock::now();
    if (now >= deadline) break;
    auto share = (deadline - now) / static_cast<long>(count);
    auto until = now + std::max<SteadyClock::duration>(share, std::min<SteadyClock::duration>(
                                                                  std::chrono::seconds(2), deadline - now));
    TcpConnection conn;
    auto err = connectOnce(*ai, std::min(until, deadline), conn);
    if (!err) return conn;
    if (!first_error) first_error = std::move(err);
  }
  if (!first_error) first_error = Error{"dial tcp " + std::string(address) + ": i/o timeout", ErrorKind::TimeOut};
  return Fail(std::move(*first_error));
}

}  // namespace brivane
