// The interrupt signals on POSIX: blocked in every thread and taken by one watcher thread with
// sigwait, so that the clean-up runs as ordinary code rather than in a signal handler.
#include "system/interrupt_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

namespace brivane {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// The default action of these signals ends the process: raised on this thread with the signal
// unblocked here alone, it ends the process at once, with that signal as the cause.
[[noreturn]] void endBySignal(int signal) {
  RunAtProcessEnd();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached
}

}  // namespace

Interrupts& ProcessInterrupts() {
  // Never destroyed: the watcher thread may use it until the process ends.
  static Interrupts* const interrupts = new Interrupts(endBySignal, SIGHUP);
  return *interrupts;
}

void WatchInterruptSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t watched;
    sigemptyset(&watched);
    bool any = false;
    for (int signal : kSignals) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) != 0) continue;
      // A signal the parent told us to ignore (nohup, a shell's background job) stays ignored.
      if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
      sigaddset(&watched, signal);
      any = true;
    }
    if (!any) return;
    (void)ProcessInterrupts();
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    try {
      std::thread([watched] {
        for (;;) {
          int signal = 0;
          if (sigwait(&watched, &signal) == 0) ProcessInterrupts().Deliver(signal);
        }
      }).detach();
    } catch (const std::system_error&) {
      // Nobody would take them: the signals keep their default action.
      pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    }
  });
}

}  // namespace brivane
