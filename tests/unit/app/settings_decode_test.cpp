#include "app/settings_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane {
namespace {

// An editor shows characters, not bytes: the column counts the characters before the mistake on
// its line, whatever their length in UTF-8, and a byte order mark shows as nothing.
TEST(DecodeSettingsFile, PlacesTheMistakeByLineAndCharacter) {
  struct Case {
    const char* name;
    std::string content;
    std::string place;
  } cases[] = {
      {"after characters of two and three bytes", "{\"username\": \"J\xC3\xB6rg \xE2\x82\xAC\", \"version\": 2}",
       "line 1, column 35"},
      {"a byte order mark", "\xEF\xBB\xBF{\"version\": 2}", "line 1, column 13"},
      {"Windows line ends", "{\r\n\"uri\": \"vc\",\r\n\"version\":\r\n\t2}", "line 4, column 2"},
      {"white space about the colon", "{\"version\"\n  :\n\n      true}", "line 4, column 7"},
      // A text where it does not belong is shown from its opening quote, whatever quotes it holds.
      {"a quote escaped in the text", R"({"a": "x" "u\"ri": 1})", "line 1, column 11"},
      {"backslashes and an escaped quote", R"({"a": "x" "u\\\"x": 1})", "line 1, column 11"},
      {"a number where a key belongs", "{\"uri\": \"vc\",\n  -12.5e3: 1}", "line 2, column 3"},
  };
  for (const auto& c : cases) {
    Settings conf;
    auto decoded = DecodeSettingsFile(c.content, conf, "/etc/brivane/settings.json");
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_TRUE(decoded.error().message.starts_with("/etc/brivane/settings.json " + c.place + ": "))
        << c.name << ": " << decoded.error().message;
  }
}

TEST(UnknownMemberWarning, ShowsAKeyOfAnyLengthOnOneLine) {
  EXPECT_EQ(UnknownMemberWarning("vmware.json", "Pass\nword"),
            "vmware.json: unknown member \"Pass\\nword\" ignored; did you mean \"password\"?");
  const std::string long_key = std::string(99, 'x') + "\xC3\xA9" + std::string(50, 'y');
  EXPECT_TRUE(
      UnknownMemberWarning("vmware.json", long_key)
          .starts_with("vmware.json: unknown member \"" + std::string(99, 'x') + "\"... ignored; the members are "));
}

}  // namespace
}  // namespace brivane
