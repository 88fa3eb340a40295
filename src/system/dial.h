#pragma once
// Plain TCP connections with a connect limit, for the reachability test and the certificate probe.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brivane {

// An open TCP socket; closed when the object goes away. Its descriptor is a Windows SOCKET
// there (which fits an int, as OpenSSL takes it too).
class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(int fd) : fd_(fd) {}
  TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at the last ":"; a host holding another ":" must be in brackets.
Result<HostPort> SplitHostPort(std::string_view address);

// True for an IPv4 or IPv6 address written out, as opposed to a host name.
bool IsIpAddressLiteral(const std::string& host);

// What a socket is waited for.
enum class SocketReady { ToRead, ToWrite };

// Waits until the socket is ready or the deadline passes: 0 when ready, ETIMEDOUT at the
// deadline, or the system's code of a failed wait.
int WaitForSocket(int fd, SocketReady ready, std::chrono::steady_clock::time_point deadline);

// The code of the last failed socket call on this thread (errno; Winsock's own on Windows), and
// its clearing before a call whose failure may leave no code (OpenSSL's reads and writes).
int LastSocketError();
void ClearSocketError();

// The system's text for a socket call's code, or for the codes WaitForSocket gives: "Connection
// refused".
std::string SocketErrorText(int code);

// The errno value of a socket call's code, so that a refusal or a time-out is told the same way
// on every platform (Winsock's codes are its own); other codes as they are.
int SocketErrno(int code);

// Connects to "host:port" (an empty host is this machine) within the limit, trying each
// resolved address in turn.
Result<TcpConnection> DialTcp(std::string_view address, std::chrono::milliseconds limit);

}  // namespace brivane
