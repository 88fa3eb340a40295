#include "system/dial.h"

#include <algorithm>
#include <optional>

#include "system/dial_platform.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

Error addressError(std::string_view address, std::string_view why) {
  return Error{"dial tcp: address " + std::string(address) + ": " + std::string(why)};
}

}  // namespace

std::string NumericAddress(const sockaddr* sa, socklen_t len) {
  // Written out with inet_ntop, not getnameinfo: nothing here may reach the C library's name
  // services, which a statically linked program cannot load.
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host)) return "?";
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host)) return "?";
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  return "?";
}

Result<HostPort> SplitHostPort(std::string_view address) {
  const auto last = address.rfind(':');
  if (last == std::string_view::npos) return Fail(addressError(address, "missing port in address"));
  std::string_view host;
  size_t open_from = 0;
  size_t close_from = 0;
  if (!address.empty() && address[0] == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return Fail(addressError(address, "missing ']' in address"));
    if (end + 1 == address.size()) return Fail(addressError(address, "missing port in address"));
    if (end + 1 != last) {
      if (address[end + 1] == ':') return Fail(addressError(address, "too many colons in address"));
      return Fail(addressError(address, "missing port in address"));
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, last);
    if (host.find(':') != std::string_view::npos)
      return Fail(addressError(address, "too many colons in address"));
  }
  if (address.find('[', open_from) != std::string_view::npos)
    return Fail(addressError(address, "unexpected '[' in address"));
  if (address.find(']', close_from) != std::string_view::npos)
    return Fail(addressError(address, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(address.substr(last + 1))};
}

Result<TcpConnection> DialTcp(std::string_view address, std::chrono::milliseconds limit) {
  StartSockets();
  const auto deadline = SteadyClock::now() + limit;
  TRY_ASSIGN(HostPort hp, SplitHostPort(address));
  TRY_ASSIGN(std::vector<ResolvedAddress> found, LookUpAddresses(hp, deadline));

  std::optional<Error> first_error;
  for (size_t i = 0; i < found.size(); ++i) {
    // Leave later addresses a share of the time, as a dialer that tries them in turn should.
    auto now = SteadyClock::now();
    if (now >= deadline) break;
    auto share = (deadline - now) / static_cast<long>(found.size() - i);
    auto until = now + std::max<SteadyClock::duration>(
                           share, std::min<SteadyClock::duration>(std::chrono::seconds(2), deadline - now));
    TcpConnection conn;
    auto err = ConnectOnce(found[i], std::min(until, deadline), conn);
    if (!err) return conn;
    if (!first_error) first_error = std::move(err);
  }
  if (!first_error)
    first_error = Error{"dial tcp " + std::string(address) + ": i/o timeout", ErrorKind::TimeOut};
  return Fail(std::move(*first_error));
}

}  // namespace brivane
