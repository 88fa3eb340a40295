#pragma once
// AtReturn: clean-up tied to a scope.
#include <functional>
#include <utility>

namespace brivane {

// Runs an action when the scope it guards is left, however it is left; guards declared later
// run first.
class AtReturn {
 public:
  template <class F>
  explicit AtReturn(F action) : action_(std::move(action)) {}
  ~AtReturn() { action_(); }
  AtReturn(const AtReturn&) = delete;
  AtReturn& operator=(const AtReturn&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace brivane
