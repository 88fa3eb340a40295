// The download site's index (server.json) as ReadIndex decodes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"
#include "deploy/package_source.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto entry = brivane::DecodeIndex(body);
  if (!entry) {
    FUZZ_CHECK(!entry.error().message.empty(), body);
    return 0;
  }
  // The package URL goes on to the URL parser when the package is fetched.
  if (!entry->url.empty()) (void)brivane::ParseUrl(entry->url);
  return 0;
}
