// vmware.json as ReadSettingsFile decodes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  brivane::Settings conf;
  auto decoded = brivane::DecodeSettingsFile(content, conf);
  // An empty text never replaces these two: the tool would run with no key at all.
  FUZZ_CHECK(!conf.default_keystore_password.empty(), content);
  FUZZ_CHECK(!conf.encryption_key.empty(), content);
  if (decoded) {
    // What the run does next with the address.
    const std::string before = conf.vcenter_address;
    conf.NormalizeVcenterAddress();
    FUZZ_CHECK(conf.vcenter_address.size() <= before.size(), before);
  } else {
    // Every refusal says where in the file it is.
    FUZZ_CHECK(decoded.error().message.starts_with("vmware.json line "), decoded.error().message);
    FUZZ_CHECK(decoded.error().kind == brivane::ErrorKind::Settings, content);
  }
  return 0;
}
