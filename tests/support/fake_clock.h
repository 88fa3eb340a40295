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
  void SleepFor(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }

  std::chrono::milliseconds Slept() const {
    std::chrono::milliseconds total{0};
    for (auto d : sleeps) total += d;
    return total;
  }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace brivane::fakes
