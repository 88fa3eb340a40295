// TCP connections through Winsock. The messages read as on POSIX ("connection refused"), so that
// what the administrator sees and what tests compare does not change with the platform.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/dial.h"
#include "base/text.h"
#include "base/windows_api.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Winsock must be started before its first use; once for the whole process, never stopped.
void startWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string systemMessage(int code) { return LowercaseFirstLetter(SocketErrorText(code)); }

std::string numericAddress(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

int toDescriptor(SOCKET socket) { return static_cast<int>(socket); }
SOCKET toSocket(int fd) { return static_cast<SOCKET>(fd); }

// One connect attempt; the error names the numeric address as the operator would look it up.
std::optional<Error> connectOnce(const addrinfo& ai, SteadyClock::time_point until, TcpConnection& out) {
  const std::string where = "dial tcp " + numericAddress(ai.ai_addr, static_cast<socklen_t>(ai.ai_addrlen));
  // Not inherited by programs the tool starts, as SOCK_CLOEXEC does on POSIX.
  SOCKET s = WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Error{where + ": socket: " + systemMessage(WSAGetLastError())};
  TcpConnection conn(toDescriptor(s));
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0)
    return Error{where + ": socket: " + systemMessage(WSAGetLastError())};
  if (connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    if (int code = WSAGetLastError(); code != WSAEWOULDBLOCK)
      return Error{where + ": connect: " + systemMessage(code)};
    if (int waited = WaitForSocket(conn.fd(), SocketReady::ToWrite, until); waited == ETIMEDOUT)
      return Error{where + ": i/o timeout", ErrorKind::TimeOut};
    else if (waited != 0)
      return Error{where + ": poll: " + systemMessage(waited)};
    int soerr = 0;
    int len = sizeof soerr;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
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
// lookup too. getaddrinfo cannot be interrupted, so it runs on a thread of its own.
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
    std::string why = (state->rc == EAI_NONAME || state->rc == EAI_NODATA || state->rc == WSANO_DATA)
                          ? "no such host"
                          : systemMessage(state->rc);
    return Fail("dial tcp: lookup " + hp.host + ": " + why);
  }
  return AddressList(state->found, &freeaddrinfo);
}

}  // namespace

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) closesocket(toSocket(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) closesocket(toSocket(fd_));
}

int LastSocketError() { return WSAGetLastError(); }

void ClearSocketError() { WSASetLastError(0); }

std::string SocketErrorText(int code) {
  // The POSIX texts of the codes a dial or a handshake meets, word for word.
  switch (code) {
    case ETIMEDOUT:
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAECONNABORTED:
      return "Software caused connection abort";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAEHOSTUNREACH:
      return "No route to host";
    case WSAENETDOWN:
      return "Network is down";
    case WSAEHOSTDOWN:
      return "Host is down";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAEAFNOSUPPORT:
      return "Address family not supported by protocol";
    case WSAEACCES:
      return "Permission denied";
    case WSAEMFILE:
      return "Too many open files";
    case WSAENOBUFS:
      return "No buffer space available";
    default:
      return WindowsErrorText(static_cast<unsigned long>(code));
  }
}

int SocketErrno(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    default:
      return code;
  }
}

bool IsIpAddressLiteral(const std::string& host) {
  startWinsock();
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// select rather than WSAPoll: WSAPoll does not report a failed connect on Windows 10 before
// version 2004, which would make a refused connection wait out the whole limit. A failed
// connect shows in the exception set.
int WaitForSocket(int fd, SocketReady ready, SteadyClock::time_point deadline) {
  const SOCKET s = toSocket(fd);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    timeval wait{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
    int n = select(0, ready == SocketReady::ToRead ? &wanted : nullptr,
                   ready == SocketReady::ToWrite ? &wanted : nullptr, &failed, &wait);
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (int code = WSAGetLastError(); code != WSAEINTR) return code;
  }
}

Result<TcpConnection> DialTcp(std::string_view address, std::chrono::milliseconds limit) {
  startWinsock();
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
    auto until = now + std::max<SteadyClock::duration>(
                           share, std::min<SteadyClock::duration>(std::chrono::seconds(2), deadline - now));
    TcpConnection conn;
    auto err = connectOnce(*ai, std::min(until, deadline), conn);
    if (!err) return conn;
    if (!first_error) first_error = std::move(err);
  }
  if (!first_error)
    first_error = Error{"dial tcp " + std::string(address) + ": i/o timeout", ErrorKind::TimeOut};
  return Fail(std::move(*first_error));
}

}  // namespace brivane
