// Host names through Winsock's getaddrinfo, which Windows serves without any module of the
// program's own.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "system/dial_platform.h"

namespace brivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One name lookup, shared between the dialer and the thread that runs it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;  // the dialer gave up waiting: the thread frees the answer
  int rc = 0;
  addrinfo* found = nullptr;
};

std::string failureText(int rc) {
  return rc == EAI_NONAME || rc == EAI_NODATA || rc == WSANO_DATA ? "no such host"
                                                                  : LowercaseFirstLetter(SocketErrorText(rc));
}

}  // namespace

// getaddrinfo cannot be interrupted, so it runs on a thread of its own: a name server that never
// answers would otherwise hold the dial for several times 5 s.
Result<std::vector<ResolvedAddress>> LookUpAddresses(const HostPort& hp, SteadyClock::time_point deadline) {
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
    return Fail("dial tcp: lookup " + hp.host + ": " + failureText(state->rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(state->found, &freeaddrinfo);
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress& to = addresses.emplace_back();
    std::memcpy(&to.address, ai->ai_addr, ai->ai_addrlen);
    to.length = static_cast<socklen_t>(ai->ai_addrlen);
  }
  return addresses;
}

}  // namespace brivane
