// What an interrupt does, on every platform: the clean-up actions, the writes in progress, the
// end by the signal.
#include "system/interrupt_signals.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace brivane {
namespace {

// DeferInterrupts guards held by the calling thread: such a thread must never wait for the end,
// as the end waits for its guards.
thread_local int t_writes_held = 0;

struct ProcessEndActions {
  std::mutex mutex;
  std::vector<std::function<void()>> actions;
};

ProcessEndActions& processEndActions() {
  // Never destroyed: the end may come on any thread while static objects go away.
  static ProcessEndActions* const actions = new ProcessEndActions;
  return *actions;
}

}  // namespace

Interrupts::Interrupts(EndFn end, int hang_up) : end_(std::move(end)), hang_up_(hang_up) {}

Interrupts::~Interrupts() {
  if (cleanup_.joinable()) cleanup_.join();
}

Interrupts::Action::Action(Action&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Interrupts::Action& Interrupts::Action::operator=(Action&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Interrupts::Action::~Action() { reset(); }

void Interrupts::Action::reset() {
  if (owner_) owner_->remove(id_);
  owner_ = nullptr;
  id_ = 0;
}

Interrupts::Action Interrupts::OnInterrupt(std::function<void()> action) {
  std::unique_lock lock(mutex_);
  // The clean-up itself, and a writer the end waits for, go on: waiting would hold up the end.
  if (std::this_thread::get_id() != cleanup_thread_ && t_writes_held == 0) {
    changed_.wait(lock, [this] { return signal_ == 0 || ended_ || awaiting_exit_; });
  }
  std::uint64_t id = next_id_++;
  actions_.push_back({id, std::move(action)});
  return Action(this, id);
}

Interrupts::Action Interrupts::OnCutShort(std::function<void()> last_words) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  actions_.push_back({id, std::move(last_words), false, true});
  return Action(this, id);
}

void Interrupts::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  // An action that removes itself while running does not wait for itself, nor does its owner
  // wait for one that awaits the run's end: that end may be the owner's to reach.
  if (std::this_thread::get_id() != cleanup_thread_) {
    changed_.wait(lock, [this, id] { return running_ != id || awaiting_exit_; });
  }
  actions_.remove_if([id](const Entry& entry) { return entry.id == id; });
}

void Interrupts::Deliver(int signal) {
  {
    std::unique_lock lock(mutex_);
    if (signal_ == 0) {
      signal_ = signal;
      try {
        // On a thread of its own, so that the watcher can take a second interrupt meanwhile.
        cleanup_ = std::thread([this, signal] { cleanUp(signal); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the clean-up runs here, and nothing can cut it short.
      }
      lock.unlock();
      cleanUp(signal);
      return;
    }
    // The hang-up again (the shell's, then the kernel's as the shell exits): the same event.
    if (hang_up_ != 0 && signal == hang_up_ && signal_ == hang_up_) return;
  }
  sayLastWords();
  end(signal);
}

void Interrupts::sayLastWords() {
  std::vector<std::function<void()>> words;
  {
    std::lock_guard lock(mutex_);
    for (Entry& entry : actions_) {
      if (!entry.last_words || entry.started) continue;
      entry.started = true;
      words.push_back(entry.action);
    }
  }
  // Newest first, as the clean-up runs its actions.
  for (auto said = words.rbegin(); said != words.rend(); ++said) {
    try {
      (*said)();
    } catch (...) {
      // Nothing may keep the end from coming.
    }
  }
}

int Interrupts::Signal() const {
  std::lock_guard lock(mutex_);
  return signal_;
}

void Interrupts::cleanUp(int signal) {
  std::unique_lock lock(mutex_);
  cleanup_thread_ = std::this_thread::get_id();
  for (;;) {
    // The latest registered action not run yet; one registered meanwhile counts as well.
    auto next = std::find_if(actions_.rbegin(), actions_.rend(),
                             [](const Entry& entry) { return !entry.started && !entry.last_words; });
    if (next == actions_.rend()) break;
    next->started = true;
    running_ = next->id;
    std::function<void()> action = next->action;
    lock.unlock();
    try {
      action();
    } catch (...) {
      // One failed clean-up must not keep the others, or the end, from coming.
    }
    lock.lock();
    running_ = 0;
    changed_.notify_all();
  }
  lock.unlock();
  end(signal);
}

void Interrupts::end(int signal) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return writes_ == 0; });
    ending_ = true;
  }
  end_(signal);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool Interrupts::AwaitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  awaiting_exit_ = true;
  changed_.notify_all();
  const bool reached = changed_.wait_for(lock, limit, [this] { return exiting_; });
  awaiting_exit_ = false;
  return reached;
}

void Interrupts::HoldExit() {
  std::unique_lock lock(mutex_);
  if (signal_ == 0 || std::this_thread::get_id() == cleanup_thread_ || t_writes_held > 0) return;
  exiting_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return ended_; });
}

void Interrupts::beginWrite() {
  std::unique_lock lock(mutex_);
  // A nested guard goes on: the end cannot have begun while this thread holds one.
  if (t_writes_held == 0) changed_.wait(lock, [this] { return !ending_ || ended_; });
  ++writes_;
  ++t_writes_held;
}

void Interrupts::endWrite() {
  {
    std::lock_guard lock(mutex_);
    --writes_;
    --t_writes_held;
  }
  changed_.notify_all();
}

void ExitProcess(int status) {
  ProcessInterrupts().HoldExit();
  RunAtProcessEnd();
  std::fflush(nullptr);
  std::_Exit(status);
}

void AtProcessEnd(std::function<void()> restore) {
  ProcessEndActions& end = processEndActions();
  std::lock_guard lock(end.mutex);
  end.actions.push_back(std::move(restore));
}

void RunAtProcessEnd() {
  std::vector<std::function<void()>> actions;
  {
    ProcessEndActions& end = processEndActions();
    std::lock_guard lock(end.mutex);
    actions.swap(end.actions);
  }
  for (auto action = actions.rbegin(); action != actions.rend(); ++action) (*action)();
}

}  // namespace brivane
