// TCP connections through Winsock. The messages read as on POSIX ("connection refused"), so that
// what the administrator sees and what tests compare does not change with the platform.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "system/dial.h"
#include "system/dial_platform.h"
#include "system/windows_api.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string systemMessage(int code) { return LowercaseFirstLetter(SocketErrorText(code)); }

int toDescriptor(SOCKET socket) { return static_cast<int>(socket); }
SOCKET toSocket(int fd) { return static_cast<SOCKET>(fd); }

}  // namespace

// Winsock must be started before its first use; once for the whole process, never stopped.
void StartSockets() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::optional<Error> ConnectOnce(const ResolvedAddress& to, SteadyClock::time_point until, TcpConnection& out) {
  const auto* address = reinterpret_cast<const sockaddr*>(&to.address);
  const std::string where = "dial tcp " + NumericAddress(address, to.length);
  // Not inherited by programs the tool starts, as SOCK_CLOEXEC does on POSIX.
  SOCKET s = WSASocketW(address->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Error{where + ": socket: " + systemMessage(WSAGetLastError())};
  TcpConnection conn(toDescriptor(s));
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0)
    return Error{where + ": socket: " + systemMessage(WSAGetLastError())};
  if (connect(s, address, static_cast<int>(to.length)) != 0) {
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
  StartSockets();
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

}  // namespace brivane
