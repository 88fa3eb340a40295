#include "base/text.h"
#include "base/random.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(RandomNumber, IsNeverNegative) {
  for (int i = 0; i < 10000; ++i) EXPECT_GE(RandomNumber(), 0);
}

TEST(ReplaceAllChar, RemovesEveryOccurrence) {
  struct Case { const char* in; char c; const char* out; } cases[] = {
      {"vc.example\r\n", '\n', "vc.example\r"},
      {"v\nc\n", '\n', "vc"},
      {"", '\r', ""},
      {"\r\r", '\r', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAllChar(c.in, c.c), c.out) << "input: " << c.in;
}

}  // namespace
}  // namespace brivane
