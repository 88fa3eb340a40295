// The interrupts of a Windows console: Ctrl-C, Ctrl-Break and the closing of the console window
// (or the logoff or shutdown) come as console control events, each on a thread the system makes
// for it, which hands them to ProcessInterrupts().
#include <windows.h>

#include <csignal>
#include <mutex>

#include "system/interrupt_signals.h"

namespace brivane {
namespace {

// How a process ended by Ctrl-C ends on Windows, whichever event it was.
[[noreturn]] void endByInterrupt(int) {
  RunAtProcessEnd();
  // As abruptly as a signal ends a POSIX process: no destructors, no DLL clean-up.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  ::ExitProcess(STATUS_CONTROL_C_EXIT);  // not reached
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT:
      signal = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
      signal = SIGBREAK;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = SIGTERM;
      break;
    default:
      return FALSE;
  }
  ProcessInterrupts().Deliver(signal);
  // Windows ends the process as soon as the handler of these returns: waiting here lets the
  // clean-up run, within the few seconds the system grants.
  if (signal == SIGTERM) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

Interrupts& ProcessInterrupts() {
  // Never destroyed: the handler may use it until the process ends.
  static Interrupts* const interrupts = new Interrupts(endByInterrupt);
  return *interrupts;
}

void WatchInterruptSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)ProcessInterrupts();
    // A process started with Ctrl-C ignored (a detached child) keeps ignoring it: the system
    // then calls no handler for it.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  });
}

}  // namespace brivane
