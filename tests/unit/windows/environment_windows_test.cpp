// The environment as Windows holds it, in UTF-16: a value outside any code page arrives whole as
// UTF-8, an empty one as empty, an unset one as nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "system/environment.h"

namespace brivane {
namespace {

TEST(EnvironmentVariable, ReadsTheUtf16ValueAsUtf8) {
  const wchar_t* name = L"BRIVANE_TEST_ENVIRONMENT_VALUE";
  struct Case {
    const char* name;
    const wchar_t* value;  // nullptr: unset
    std::optional<std::string> read;
  } cases[] = {
      {"outside the code page", L"P\u00e4ss-\u20ac-\u5bc6\u7801-\U0001F511",
       "P\xC3\xA4ss-\xE2\x82\xAC-\xE5\xAF\x86\xE7\xA0\x81-\xF0\x9F\x94\x91"},
      {"longer than a first guess", nullptr, std::nullopt},
      {"empty", L"", ""},
      {"unset", nullptr, std::nullopt},
  };
  const std::wstring long_value(1000, L'x');
  cases[1].value = long_value.c_str();
  cases[1].read = std::string(1000, 'x');
  for (const auto& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(name, c.value)) << c.name;
    EXPECT_EQ(EnvironmentVariable("BRIVANE_TEST_ENVIRONMENT_VALUE"), c.read) << c.name;
  }
  SetEnvironmentVariableW(name, nullptr);
}

}  // namespace
}  // namespace brivane
