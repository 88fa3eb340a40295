// Host names through c-ares, which reads /etc/hosts and /etc/resolv.conf itself. The C library's
// getaddrinfo goes through its name service modules, which a statically linked program loads at
// run time from the C library it was built with: on another distribution, or in a root that
// holds only the program, they are missing or do not match. c-ares needs none of them, and its
// lookups can be given up at a deadline without a thread left behind.
#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "system/dial_platform.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<ResolvedAddress> addresses;
};

void takeAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_addr == nullptr || node->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress& to = answer->addresses.emplace_back();
    std::memcpy(&to.address, node->ai_addr, node->ai_addrlen);
    to.length = static_cast<socklen_t>(node->ai_addrlen);
  }
  ares_freeaddrinfo(result);
}

std::string failureText(int status) {
  return status == ARES_ENOTFOUND || status == ARES_ENODATA ? "no such host" : ares_strerror(status);
}

// A port in digits. Service names would be looked up in the name services too, so they are
// refused as unknown, as a dial does when no service of that name is known.
bool isPortNumber(const std::string& port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) {
    return std::isdigit(c);
  }) && std::stoul(port) <= 65535;
}

ResolvedAddress loopback(int family, unsigned short port) {
  ResolvedAddress to;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    to.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to.address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    to.length = sizeof(sockaddr_in);
  }
  return to;
}

using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;

// Feeds the channel's sockets to c-ares until the answer is in or the deadline passes.
bool waitForAnswer(ares_channel channel, const Answer& answer, SteadyClock::time_point deadline) {
  while (!answer.done) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd waited[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (events == 0) continue;
      waited[count++] = pollfd{sockets[i], events, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval most{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval until_retry{};
    const timeval* wait = ares_timeout(channel, &most, &until_retry);
    const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    if (poll(waited, count, std::max(wait_ms, 1)) < 0 && errno != EINTR) return false;
    bool any = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (waited[i].revents == 0) continue;
      any = true;
      const bool readable = waited[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = waited[i].revents & POLLOUT;
      ares_process_fd(channel, readable ? waited[i].fd : ARES_SOCKET_BAD, writable ? waited[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries and time-outs
  }
  return true;
}

}  // namespace

Result<std::vector<ResolvedAddress>> LookUpAddresses(const HostPort& hp, SteadyClock::time_point deadline) {
  const std::string port = hp.port.empty() ? "0" : hp.port;
  if (!isPortNumber(port)) return Fail("dial tcp: lookup tcp/" + hp.port + ": unknown port");
  const auto port_number = static_cast<unsigned short>(std::stoul(port));
  // An empty host is this machine, as for getaddrinfo: both loopback addresses.
  if (hp.host.empty()) return std::vector<ResolvedAddress>{loopback(AF_INET6, port_number), loopback(AF_INET, port_number)};

  static std::once_flag library_started;
  std::call_once(library_started, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_channel raw = nullptr;
  if (int status = ares_init(&raw); status != ARES_SUCCESS)
    return Fail("dial tcp: lookup " + hp.host + ": " + ares_strerror(status));
  Answer answer;
  {
    Channel channel(raw, &ares_destroy);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    ares_getaddrinfo(channel.get(), hp.host.c_str(), port.c_str(), &hints, takeAnswer, &answer);
    if (!waitForAnswer(channel.get(), answer, deadline))
      return Fail(ErrorKind::TimeOut, "dial tcp: lookup " + hp.host + ": i/o timeout");
  }  // the channel goes before the answer it may still write to
  if (answer.status != ARES_SUCCESS) return Fail("dial tcp: lookup " + hp.host + ": " + failureText(answer.status));
  if (answer.addresses.empty()) return Fail("dial tcp: lookup " + hp.host + ": no such host");
  return std::move(answer.addresses);
}

}  // namespace brivane
