#pragma once
// What the common dialler (dial.cpp) asks of each platform's socket file (dial_posix.cpp,
// dial_windows.cpp). Not for use outside base.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <optional>
#include <string>

#include "system/dial.h"

namespace brivane {

// Readies the socket library before its first use (Winsock must be started); nothing on POSIX.
void StartSockets();

// "host:port" of a socket address in numbers ("[host]:port" for IPv6), as an operator would
// look it up; "?" when it cannot be written.
std::string NumericAddress(const sockaddr* address, socklen_t length);

// One connect attempt to one resolved address, within until; the error names the numeric address.
std::optional<Error> ConnectOnce(const addrinfo& ai, std::chrono::steady_clock::time_point until,
                                 TcpConnection& out);

// Why getaddrinfo failed with rc, worded as for a lookup error: "no such host" for a name that
// is not there.
std::string LookupFailureText(int rc);

}  // namespace brivane
