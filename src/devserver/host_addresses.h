#pragma once
// The host's interface addresses, as the development server's host-address choice sees them.
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace brivane {

struct InterfaceAddress {
  std::vector<std::uint8_t> ip;  // 4 bytes (IPv4) or 16 (IPv6, or IPv4 in its mapped form)
  bool has_netmask = true;       // an interface address with its mask, not a bare address
};

// The IP addresses of all network interfaces, in the order the system lists them.
Result<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace brivane
