#pragma once
// What the common dialler (dial.cpp) asks of each platform's socket and name lookup files
// (dial_posix.cpp, name_lookup_posix.cpp and their _windows twins). Not for use outside system.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "system/dial.h"

namespace brivane {

// Readies the socket library before its first use (Winsock must be started); nothing on POSIX.
void StartSockets();

// "host:port" of a socket address in numbers ("[host]:port" for IPv6), as an operator would
// look it up; "?" when it cannot be written.
std::string NumericAddress(const sockaddr* address, socklen_t length);

// One address a host name stands for, as a socket takes it.
struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses of host:port, in the order they are to be tried, or an error once the deadline
// has passed: the dial's limit covers the lookup too. An empty host is this machine's loopback.
// Errors read "dial tcp: lookup <host>: no such host" and the like.
Result<std::vector<ResolvedAddress>> LookUpAddresses(const HostPort& host_port,
                                                     std::chrono::steady_clock::time_point deadline);

// One connect attempt to one resolved address, within until; the error names the numeric address.
std::optional<Error> ConnectOnce(const ResolvedAddress& to, std::chrono::steady_clock::time_point until,
                                 TcpConnection& out);

}  // namespace brivane
