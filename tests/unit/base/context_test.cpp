#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace brivane {
namespace {

using namespace std::chrono_literals;

TEST(Context, ALimitedContextIsDoneOnceItsTimeHasPassed) {
  const auto start = std::chrono::steady_clock::now();
  Context limited(300ms);
  EXPECT_FALSE(limited.Done());
  // A wait longer than the limit ends with it.
  EXPECT_TRUE(limited.WaitFor(10s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(limited.Done());

  // A shorter one is only a wait; a cancellation still ends a wait at once.
  Context roomy(10s);
  EXPECT_FALSE(roomy.WaitFor(10ms));
  auto waiting = std::async(std::launch::async, [&] { return roomy.WaitFor(10s); });
  roomy.Cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(roomy.Done());

  Context unlimited;
  EXPECT_FALSE(unlimited.WaitFor(10ms));
  EXPECT_FALSE(unlimited.Done());
}

}  // namespace
}  // namespace brivane
