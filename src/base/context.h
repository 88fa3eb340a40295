#pragma once
// The run's cancellable context: created once per run, cancelled when the run ends or an
// interrupt stops it. A context with a limit also counts as cancelled once that time has passed,
// for work that must end within a bound of its own whatever became of the run's context.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace brivane {

class Context {
 public:
  Context() = default;
  // Done once limit has passed from now (on the steady clock), or when cancelled before.
  explicit Context(std::chrono::steady_clock::duration limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}

  void Cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  bool Done() const {
    std::lock_guard lock(mutex_);
    return doneLocked();
  }
  // Blocks until done or the time has passed; true when done.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mutex_);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    if (deadline_ && *deadline_ < until) until = *deadline_;
    changed_.wait_until(lock, until, [this] { return cancelled_; });
    return doneLocked();
  }

 private:
  bool doneLocked() const {
    return cancelled_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace brivane
