#pragma once
// The run's cancellable context: created once per run, cancelled when the run ends.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brivane {

class Context {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  bool Done() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Blocks until cancelled or the time has passed; true when cancelled.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, d, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
};

}  // namespace brivane
