// Windows has no SIGPIPE: a write to a connection whose peer has gone fails with an error.
#include "system/broken_pipe_guard.h"

namespace brivane {

struct BrokenPipeGuard::Saved {};

BrokenPipeGuard::BrokenPipeGuard() = default;

BrokenPipeGuard::~BrokenPipeGuard() = default;

}  // namespace brivane
