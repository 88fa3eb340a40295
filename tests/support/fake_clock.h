#pragma once
// A clock for tests: sleeping advances its time at once and is recorded.
#include <chrono>
#include <vector>

#include "base/clock.h"

namespace brivane::fakes {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1700000000)))
      : now_(start) {}

  std::chrono::system_clock::time_point Now() override { return now_; }
  std::chrono::steady_clock::time_point SteadyNow() override { return steady_; }
  void SleepFor(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    Advance(d);
  }
  // Time that passes without a sleep: a request that takes that long.
  void Advance(std::chrono::milliseconds d) {
    now_ += d;
    steady_ += d;
  }

  std::chrono::milliseconds Slept() const {
    std::chrono::milliseconds total{0};
    for (auto d : sleeps) total += d;
    return total;
  }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace brivane::fakes
