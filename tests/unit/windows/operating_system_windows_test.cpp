/*
 * Pins name and machine exactly, but only the shape of release and version, whose numbers differ
 * between hosts.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/operating_system.h"

namespace brivane {
namespace {

TEST(CurrentOperatingSystem, NamesWindowsItsVersionAndMachine) {
  OperatingSystem os = CurrentOperatingSystem();
  EXPECT_EQ(os.name, "Windows");
  // The whole string must match: 10.0 passes, 10.0.1 fails.
  EXPECT_TRUE(std::regex_match(os.release, std::regex(R"(\d+\.\d+)"))) << os.release;
  EXPECT_TRUE(std::regex_match(os.version, std::regex(R"(build \d+)"))) << os.version;
  EXPECT_EQ(os.machine, "x86_64");
}

}  // namespace
}  // namespace brivane
