// SIGPIPE is raised on the thread that wrote: blocked there, it stays pending instead of ending
// the process, and what this thread left pending is taken away again at the end.
#include <pthread.h>
#include <signal.h>

#include "system/broken_pipe_guard.h"

namespace brivane {

struct BrokenPipeGuard::Saved {
  sigset_t mask;
  bool was_pending = false;
};

namespace {
sigset_t pipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

BrokenPipeGuard::BrokenPipeGuard() : saved_(std::make_unique<Saved>()) {
  sigset_t pending;
  sigpending(&pending);
  saved_->was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t pipe = pipeOnly();
  pthread_sigmask(SIG_BLOCK, &pipe, &saved_->mask);
}

BrokenPipeGuard::~BrokenPipeGuard() {
  if (!saved_->was_pending) {
    sigset_t pipe = pipeOnly();
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

}  // namespace brivane
