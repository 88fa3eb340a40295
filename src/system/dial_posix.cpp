#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"
#include "system/dial.h"
#include "system/dial_platform.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string systemMessage(int err) { return LowercaseFirstLetter(SocketErrorText(err)); }

}  // namespace

void StartSockets() {}

std::optional<Error> ConnectOnce(const ResolvedAddress& to, SteadyClock::time_point until, TcpConnection& out) {
  const auto* address = reinterpret_cast<const sockaddr*>(&to.address);
  const std::string where = "dial tcp " + NumericAddress(address, to.length);
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return Error{where + ": socket: " + systemMessage(errno)};
  TcpConnection conn(fd);
  if (connect(fd, address, to.length) != 0) {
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

}  // namespace brivane
