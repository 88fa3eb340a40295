#include "logging/wait_display.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "logging/run_log.h"
#include "system/console_colour.h"
#include "system/interrupt_signals.h"

namespace brivane {
namespace {

class NoDisplay final : public WaitDisplay {
 public:
  void Begin(WaitTimes, std::string) override {}
  void Awaiting(std::string) override {}
  void End() override {}
};

// Redraws the progress from a thread of its own, as the wait's requests may block for a minute.
class TerminalWaitDisplay final : public WaitDisplay {
 public:
  explicit TerminalWaitDisplay(int fd) : fd_(fd) {}
  ~TerminalWaitDisplay() override {
    End();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (drawer_.joinable()) drawer_.join();
  }

  void Begin(WaitTimes times, std::string awaiting) override {
    {
      std::lock_guard lock(mutex_);
      times_ = times;
      awaiting_ = std::move(awaiting);
      waiting_ = true;
      if (!drawer_.joinable()) drawer_ = std::thread([this] { drawEverySecond(); });
      drawLocked();
    }
    // The progress goes; the line stays open for what the run says next of the interrupted wait,
    // as it does without a terminal.
    end_on_interrupt_ = ProcessInterrupts().OnInterrupt([this] {
      std::lock_guard lock(mutex_);
      waiting_ = false;
      ShowAfterConsoleLine(fd_, "");
    });
  }

  void Awaiting(std::string awaiting) override {
    std::lock_guard lock(mutex_);
    awaiting_ = std::move(awaiting);
    if (waiting_) drawLocked();
  }

  void End() override {
    end_on_interrupt_ = {};
    std::lock_guard lock(mutex_);
    if (!waiting_) return;
    waiting_ = false;
    ShowAfterConsoleLine(fd_, "");
  }

 private:
  void drawLocked() {
    ShowAfterConsoleLine(fd_, WaitProgressText(times_, std::chrono::steady_clock::now(), awaiting_));
  }

  void drawEverySecond() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // A little more often than once a second, so that no second of the clock is skipped.
      changed_.wait_for(lock, std::chrono::milliseconds(250));
      if (waiting_ && !stopping_) drawLocked();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread drawer_;
  bool waiting_ = false;
  bool stopping_ = false;
  WaitTimes times_;
  std::string awaiting_;
  Interrupts::Action end_on_interrupt_;
};

}  // namespace

WaitDisplay& NoWaitDisplay() {
  static NoDisplay none;
  return none;
}

std::unique_ptr<WaitDisplay> NewConsoleWaitDisplay(int fd) {
  if (TerminalColumns(fd) <= 0) return std::make_unique<NoDisplay>();
  return std::make_unique<TerminalWaitDisplay>(fd);
}

std::string WaitProgressText(const WaitTimes& times, std::chrono::steady_clock::time_point now,
                             std::string_view awaiting) {
  const auto elapsed = now - times.since;
  std::string bound;
  if (elapsed < times.settle)
    bound = " of " + ClockText(times.settle);
  else if (times.give_up > std::chrono::steady_clock::duration::zero())
    bound = ", gives up at " + ClockText(times.give_up);
  return " " + ClockText(elapsed) + bound + " (" + std::string(awaiting) + ")";
}

std::string ClockText(std::chrono::steady_clock::duration elapsed) {
  const long long total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const long long seconds = total < 0 ? 0 : total;
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  return text;
}

}  // namespace brivane
