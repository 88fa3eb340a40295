// The interface addresses from the IP Helper's adapter list, in its order.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>

#include <string>

#include "devserver/host_addresses.h"
#include "system/windows_api.h"

namespace brivane {

Result<std::vector<InterfaceAddress>> InterfaceAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list may grow between the call that sizes it and the next: a few tries.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<InterfaceAddress> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS) return Fail("route ip+net: " + WindowsErrorText(rc));
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress address;
      if (sa->sa_family == AF_INET) {
        const auto* bytes =
            reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        address.ip.assign(bytes, bytes + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* bytes =
            reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        address.ip.assign(bytes, bytes + 16);
      } else {
        continue;
      }
      // 255 (or more) means the prefix is unknown.
      address.has_netmask = unicast->OnLinkPrefixLength <= (sa->sa_family == AF_INET ? 32 : 128);
      out.push_back(std::move(address));
    }
  }
  return out;
}

}  // namespace brivane
