#include "base/near_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace brivane {
namespace {

constexpr std::string_view kMembers[] = {"username", "password", "uri", "server", "keystore", "version",
                                         "defaultKeystorePassword", "encryptionKey", "caFile", "serverThumbprint"};

TEST(ClosestName, FindsTheNameMeantOrNone) {
  struct Case {
    std::string_view written;
    std::optional<std::string_view> meant;
  } cases[] = {
      {"Url", "uri"},                          // a letter changed, in another case
      {"Pasword", "password"},                 // a letter left out
      {"passwrod", "password"},                // two letters swapped
      {"versions", "version"},                 // a letter added
      {"ca_file", "caFile"},                   // separators do not count
      {"SERVER-THUMBPRINT", "serverThumbprint"},
      {"user", "username"},                    // held whole in the name
      {"thumbprint", "serverThumbprint"},
      {"pass", "password"},                    // held in two: the fewer edits win
      {"vcenterUsername", "username"},         // holding the name whole
      {"port", std::nullopt},
      {"key", std::nullopt},                   // too short to be held
      {"host", std::nullopt},
      {"", std::nullopt},
      {std::string_view("\xC3\xBCri"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClosestName(c.written, kMembers), c.meant) << c.written;
}

}  // namespace
}  // namespace brivane
