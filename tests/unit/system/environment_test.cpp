#include "system/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scoped_variable.h"

namespace brivane {
namespace {

TEST(EnvironmentVariableNames, HoldsEveryNameSetAndNoValue) {
  fakes::ScopedVariable set("BRIVANE_NAMES_TEST", "Value=With-Equals");
  fakes::ScopedVariable empty("BRIVANE_NAMES_TEST_EMPTY", "");
  const std::vector<std::string> names = EnvironmentVariableNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "BRIVANE_NAMES_TEST"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "BRIVANE_NAMES_TEST_EMPTY"), 1);
  for (const std::string& name : names) EXPECT_EQ(name.find('='), std::string::npos) << name;
}

}  // namespace
}  // namespace brivane
