/*
 * Flattens the linked list from getifaddrs into InterfaceAddress values, keeping its order and
 * copying the raw address bytes of IPv4 and IPv6 entries.
 */
#include "devserver/host_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brivane {

Result<std::vector<InterfaceAddress>> InterfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(std::string("route ip+net: ") + std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null pointer here, so this test must precede any look
    // at sa_family.
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      address.ip.assign(bytes, bytes + 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      address.ip.assign(bytes, bytes + 16);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    address.has_netmask = entry->ifa_netmask != nullptr;
    out.push_back(std::move(address));
  }
  // Only after the loop, whose entries point into this list; out holds its own copies.
  freeifaddrs(list);
  return out;
}

}  // namespace brivane
