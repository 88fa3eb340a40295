#pragma once
// Small shared helpers.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brivane {

// Uniform in [0, 2^63 - 1) from the secure random source; ends the process if that fails.
std::int64_t RandomNumber();

// Removes every occurrence of c.
std::string ReplaceAllChar(std::string_view text, char c);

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
