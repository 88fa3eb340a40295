#include "base/dial.h"

namespace brivane {
namespace {

Error addressError(std::string_view address, std::string_view why) {
  return Error{"dial tcp: address " + std::string(address) + ": " + std::string(why)};
}

}  // namespace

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

}  // namespace brivane
