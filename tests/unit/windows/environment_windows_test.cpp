// The environment as Windows holds it, in UTF-16: a value outside any code page arrives whole as
// UTF-8, an empty one as empty, an unset one as nothing; the names as UTF-8 too.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

TEST(EnvironmentVariableNames, GivesEveryNameAsUtf8AndNoValue) {
  const wchar_t* name = L"BRIVANE_TEST_ENVIRONMENT_\u00c4";
  ASSERT_TRUE(SetEnvironmentVariableW(name, L"a=b"));
  const std::vector<std::string> names = EnvironmentVariableNames();
  SetEnvironmentVariableW(name, nullptr);
  EXPECT_EQ(std::count(names.begin(), names.end(), "BRIVANE_TEST_ENVIRONMENT_\xC3\x84"), 1);
  for (const std::string& each : names) EXPECT_EQ(each.find('=', 1), std::string::npos) << each;
  EXPECT_TRUE(EnvironmentNamesIgnoreCase());
}

}  // namespace
}  // namespace brivane
