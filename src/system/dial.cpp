#include "system/dial.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "system/dial_platform.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

Error addressError(std::string_view address, std::string_view why) {
  return Error{"dial tcp: address " + std::string(address) + ": " + std::string(why)};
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
    return Fail("dial tcp: lookup " + hp.host + ": " + LookupFailureText(state->rc));
  }
  return AddressList(state->found, &freeaddrinfo);
}

}  // namespace

std::string NumericAddress(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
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
    auto err = ConnectOnce(*ai, std::min(until, deadline), conn);
    if (!err) return conn;
    if (!first_error) first_error = std::move(err);
  }
  if (!first_error)
    first_error = Error{"dial tcp " + std::string(address) + ": i/o timeout", ErrorKind::TimeOut};
  return Fail(std::move(*first_error));
}

}  // namespace brivane
