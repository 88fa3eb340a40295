#pragma once
// Interrupts (Ctrl-C, termination, hang-up) end a run along one path: the clean-up actions
// registered at that moment run, last registered first, then the process ends by the signal's
// default action, so that its parent sees it die by that signal, as it would without clean-up.
// A second interrupt during the clean-up ends the process without waiting for it, but for a
// repeated hang-up: a closing terminal sends one from the shell and one from the kernel, which
// are the same event. Code that
// writes a file holds the end off meanwhile (DeferInterrupts), so that no file is left half
// written.
//
// The signals themselves are taken by the platform's own file (interrupt_signals_posix.cpp); what
// happens then is common to every platform (interrupt_signals.cpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace brivane {

class Interrupts {
 public:
  // Ends the process by the signal. The process's own never returns; tests record instead.
  using EndFn = std::function<void(int signal)>;

  // hang_up: the signal of a hang-up (SIGHUP), which repeats itself without being a second
  // interrupt; 0 where the platform has none.
  explicit Interrupts(EndFn end, int hang_up = 0);
  // Waits for a clean-up still running (tests only: the process's own is never destroyed).
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // A registered clean-up action; destroying (or replacing) this removes it. The removal waits
  // while the action runs, so that whatever it uses may go right after; an action removed
  // before its turn never runs.
  class Action {
   public:
    Action() = default;
    Action(Action&& other) noexcept;
    Action& operator=(Action&& other) noexcept;
    ~Action();
    // Whether this holds a registered action.
    bool Registered() const { return owner_ != nullptr; }

   private:
    friend class Interrupts;
    Action(Interrupts* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void reset();

    Interrupts* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Registers an action to run on an interrupt. Once an interrupt has come, this waits for the
  // end of the process instead, as what the caller is about to set up would not be undone; but
  // while an action awaits the run's end (AwaitExit), the run goes on, and what it registers then
  // runs in its turn.
  [[nodiscard]] Action OnInterrupt(std::function<void()> action);

  // Registers what to say should a later interrupt end the process before the clean-up is done
  // (what is left undone, and how to finish it): run on the watcher's thread just before that
  // end, so it must be quick and use only what it holds itself. Never waits, whenever registered.
  [[nodiscard]] Action OnCutShort(std::function<void()> last_words);

  // For an action that lets the run finish what it has begun: waits until the run reaches its
  // normal end (HoldExit, as ExitProcess calls it), or until limit has passed; true when it did.
  // Meanwhile the owner may remove the action without waiting for it, so after this call the
  // action must use nothing of its owner.
  bool AwaitExit(std::chrono::milliseconds limit);

  // One interrupt, as the signal watcher takes it. The first starts the clean-up on a thread of
  // its own and returns: the actions, then the writes in progress, then the end by its signal.
  // Any later one (but a hang-up after a hang-up, which changes nothing) runs the last words
  // registered with OnCutShort, then ends the process by its own signal once the writes in
  // progress are done, without waiting for the actions.
  void Deliver(int signal);

  // The signal of the first interrupt; 0 while none has come.
  int Signal() const;

  // For a normal end of the process: returns at once when no interrupt has come. Otherwise the
  // process ends by the interrupt's signal instead, so this waits for that (in tests, returns once
  // the end has been called), and lets an action waiting in AwaitExit go on. It does not wait on
  // the clean-up's own thread, nor on a thread that holds a DeferInterrupts: neither could let the
  // end come.
  void HoldExit();

 private:
  friend class DeferInterrupts;
  struct Entry {
    std::uint64_t id;
    std::function<void()> action;
    bool started = false;
    bool last_words = false;  // OnCutShort's: not part of the clean-up
  };

  void remove(std::uint64_t id);
  void cleanUp(int signal);
  // Runs the OnCutShort actions not run yet, newest first.
  void sayLastWords();
  // Waits until no write is in progress, bars new ones, and ends the process by the signal.
  void end(int signal);
  void beginWrite();
  void endWrite();

  EndFn end_;
  int hang_up_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> actions_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;  // the id of the action running now, 0 when none
  int signal_ = 0;
  bool ending_ = false;  // no write may begin: the end is being called
  bool ended_ = false;   // the end has been called and has returned (tests only)
  bool awaiting_exit_ = false;  // the running action waits for the run's end (AwaitExit)
  bool exiting_ = false;        // the run has reached its end (HoldExit) after an interrupt
  int writes_ = 0;
  std::thread::id cleanup_thread_;
  std::thread cleanup_;
};

// The process's interrupts, ended by the real signal.
Interrupts& ProcessInterrupts();

// Takes SIGINT, SIGTERM and SIGHUP (where the platform has them) away from every thread and
// hands them to ProcessInterrupts() from a watcher thread of their own. Called once, first thing
// in the program, before any other thread exists: threads made later inherit the blocking. A
// signal the parent set to be ignored stays ignored. Without this call, signals keep their
// default action and no clean-up runs.
void WatchInterruptSignals();

// Holds off the end of the process by an interrupt while alive: wrap the writing of a file in
// one, so that an interrupt cannot leave it half written. Once an interrupt's end has begun, a
// new guard waits for that end instead. Guards nest, on one thread and across threads; keep
// them short, as the end waits for all of them.
class DeferInterrupts {
 public:
  DeferInterrupts() : DeferInterrupts(ProcessInterrupts()) {}
  explicit DeferInterrupts(Interrupts& interrupts) : interrupts_(interrupts) { interrupts_.beginWrite(); }
  ~DeferInterrupts() { interrupts_.endWrite(); }
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

 private:
  Interrupts& interrupts_;
};

// Ends the process with status after flushing the standard streams, without running
// destructors or waiting for threads; while an interrupt is ending the process, that end comes
// instead (see HoldExit).
[[noreturn]] void ExitProcess(int status);

// Registers something to put back as the process ends, for a change it made outside itself
// that outlives it (the Windows console's code page and mode): run by ExitProcess and by the end
// of an interrupt, last registered first. The run's own clean-up belongs to OnInterrupt instead.
void AtProcessEnd(std::function<void()> restore);

// Runs what AtProcessEnd registered, once; for the platform's end of the process by a signal.
void RunAtProcessEnd();

}  // namespace brivane
