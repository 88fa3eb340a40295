#include "system/interrupt_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not held to get somewhere; a held one must not have by then.
constexpr auto kBrief = 200ms;
// The bound on every wait for something that must happen.
constexpr auto kPatience = 10s;

// What happened, in order, across threads.
class Events {
 public:
  void Add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until the event has happened; false when it did not within the bound.
  bool WaitFor(const std::string& event, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A gate that holds whoever passes through it until opened.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Interrupts whose end is recorded instead of ending the process; the end can be held at a gate.
struct Recorded {
  Events events;
  Gate* end_gate = nullptr;
  Interrupts interrupts{[this](int signal) {
                          events.Add("end " + std::to_string(signal));
                          if (end_gate) end_gate->Pass();
                        },
                        SIGHUP};
};

// Runs f on a thread of its own; the future is ready once f has returned.
template <class F>
std::future<void> onThread(F f) {
  return std::async(std::launch::async, std::move(f));
}

bool returnsWithin(std::future<void>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(Interrupts, TheFirstInterruptRunsTheActionsLastRegisteredFirstThenEnds) {
  Recorded r;
  auto first = r.interrupts.OnInterrupt([&] { r.events.Add("first"); });
  std::optional<Interrupts::Action> removed = r.interrupts.OnInterrupt([&] { r.events.Add("removed"); });
  auto last = r.interrupts.OnInterrupt([&] { r.events.Add("last"); });
  auto throwing = r.interrupts.OnInterrupt([] { throw std::runtime_error("failed clean-up"); });
  removed.reset();
  EXPECT_EQ(r.interrupts.Signal(), 0);

  r.interrupts.Deliver(SIGTERM);
  ASSERT_TRUE(r.events.WaitFor("end " + std::to_string(SIGTERM)));
  EXPECT_EQ(r.interrupts.Signal(), SIGTERM);
  EXPECT_EQ(r.events.All(), (std::vector<std::string>{"last", "first", "end " + std::to_string(SIGTERM)}));
}

TEST(Interrupts, ASecondInterruptEndsWithoutWaitingForTheCleanUp) {
  Recorded r;
  Gate release;
  auto slow = r.interrupts.OnInterrupt([&] {
    r.events.Add("shutting down");
    release.Pass();
    r.events.Add("shut down");
  });
  r.interrupts.Deliver(SIGTERM);  // returns while the clean-up runs
  ASSERT_TRUE(r.events.WaitFor("shutting down"));

  r.interrupts.Deliver(SIGINT);
  EXPECT_EQ(r.events.All(), (std::vector<std::string>{"shutting down", "end " + std::to_string(SIGINT)}));
  EXPECT_EQ(r.interrupts.Signal(), SIGTERM) << "the first interrupt's signal";
  release.Open();
  EXPECT_TRUE(r.events.WaitFor("end " + std::to_string(SIGTERM)));
}

TEST(Interrupts, RemovingARunningActionWaitsForItAndOneNotRunYetNeverRuns) {
  Recorded r;
  Gate release;
  auto earlier = std::make_optional(r.interrupts.OnInterrupt([&] { r.events.Add("earlier"); }));
  auto running = std::make_optional(r.interrupts.OnInterrupt([&] {
    r.events.Add("running");
    release.Pass();
    r.events.Add("done");
  }));
  r.interrupts.Deliver(SIGHUP);
  ASSERT_TRUE(r.events.WaitFor("running"));

  earlier.reset();  // not started: removed at once
  auto removal = onThread([&] { running.reset(); });
  EXPECT_FALSE(returnsWithin(removal, kBrief)) << "removed while its action runs";
  release.Open();
  ASSERT_TRUE(returnsWithin(removal, kPatience));
  ASSERT_TRUE(r.events.WaitFor("end " + std::to_string(SIGHUP)));
  EXPECT_EQ(r.events.All(), (std::vector<std::string>{"running", "done", "end " + std::to_string(SIGHUP)}));
}

TEST(Interrupts, TheEndWaitsForWritesInProgress) {
  Recorded r;
  const std::string first_end = "end " + std::to_string(SIGTERM),
                    second_end = "end " + std::to_string(SIGINT);
  auto writing = std::make_optional<DeferInterrupts>(r.interrupts);
  r.interrupts.Deliver(SIGTERM);
  EXPECT_FALSE(r.events.WaitFor(first_end, kBrief)) << "ended during a write";
  // A second interrupt cuts the clean-up short, not the write.
  auto second = onThread([&] { r.interrupts.Deliver(SIGINT); });
  EXPECT_FALSE(returnsWithin(second, kBrief)) << "ended during a write";
  {
    DeferInterrupts nested(r.interrupts);  // the writer's own nested guard is not held up
  }
  writing.reset();
  EXPECT_TRUE(r.events.WaitFor(first_end));
  EXPECT_TRUE(returnsWithin(second, kPatience));
  EXPECT_TRUE(r.events.WaitFor(second_end));
}

TEST(Interrupts, NoWriteBeginsOnceTheEndHasBegun) {
  Recorded r;
  Gate end_gate;
  r.end_gate = &end_gate;
  r.interrupts.Deliver(SIGTERM);
  ASSERT_TRUE(r.events.WaitFor("end " + std::to_string(SIGTERM)));  // and held there
  auto writer = onThread([&] {
    DeferInterrupts late(r.interrupts);
    r.events.Add("late write");
  });
  EXPECT_FALSE(returnsWithin(writer, kBrief)) << "a write began while the process ends";
  end_gate.Open();  // in the process, the end never returns
  EXPECT_TRUE(returnsWithin(writer, kPatience));
}

TEST(Interrupts, DuringTheCleanUpANormalExitOrANewActionWaitsForTheEnd) {
  Recorded r;
  r.interrupts.HoldExit();  // no interrupt: returns at once
  Gate release;
  auto slow = r.interrupts.OnInterrupt([&] {
    r.interrupts.HoldExit();  // the clean-up's own thread never waits for itself
    r.events.Add("shutting down");
    release.Pass();
  });
  r.interrupts.Deliver(SIGTERM);
  ASSERT_TRUE(r.events.WaitFor("shutting down"));

  auto exiting = onThread([&] { r.interrupts.HoldExit(); });
  auto registering =
      onThread([&] { auto late = r.interrupts.OnInterrupt([&] { r.events.Add("late action"); }); });
  // A writer that exits (a failure in the middle of its write) is not held: the end waits for it.
  auto writer_exiting = onThread([&] {
    DeferInterrupts writing(r.interrupts);
    r.interrupts.HoldExit();
  });
  EXPECT_TRUE(returnsWithin(writer_exiting, kPatience));
  EXPECT_FALSE(returnsWithin(exiting, kBrief)) << "a normal exit came before the end by the signal";
  EXPECT_FALSE(returnsWithin(registering, kBrief)) << "an action was set up after the interrupt";

  release.Open();
  EXPECT_TRUE(returnsWithin(exiting, kPatience));
  EXPECT_TRUE(returnsWithin(registering, kPatience));
  EXPECT_EQ(r.events.All(), (std::vector<std::string>{"shutting down", "end " + std::to_string(SIGTERM)}));
}

// An action that lets the run finish what it began: the run goes on, may still register and
// remove actions, and the end comes once it reaches its own end, or once the bound has passed.
TEST(Interrupts, AnActionAwaitingTheRunsEndLetsTheRunFinishFirst) {
  const std::string end = "end " + std::to_string(SIGTERM);
  {
    Recorded r;
    auto awaiting = std::make_optional(r.interrupts.OnInterrupt([&r] {
      r.events.Add("stopping the run");
      r.events.Add(r.interrupts.AwaitExit(3 * kPatience) ? "the run ended" : "gave up");
    }));
    r.interrupts.Deliver(SIGTERM);
    ASSERT_TRUE(r.events.WaitFor("stopping the run"));

    // Its owner lets go of it, and sets something up that still runs in its turn.
    auto removal = onThread([&] { awaiting.reset(); });
    EXPECT_TRUE(returnsWithin(removal, kPatience)) << "removing the awaiting action waited for it";
    std::optional<Interrupts::Action> late;
    auto registering = onThread([&] { late = r.interrupts.OnInterrupt([&r] { r.events.Add("late action"); }); });
    EXPECT_TRUE(returnsWithin(registering, kPatience)) << "the run was held up by the interrupt";
    EXPECT_FALSE(r.events.WaitFor(end, kBrief)) << "ended before the run did";

    r.interrupts.HoldExit();  // the run's end, as ExitProcess reaches it
    EXPECT_EQ(r.events.All(), (std::vector<std::string>{"stopping the run", "the run ended", "late action", end}));
  }
  {
    Recorded r;
    auto awaiting = r.interrupts.OnInterrupt([&r] {
      r.events.Add(r.interrupts.AwaitExit(kBrief) ? "the run ended" : "gave up");
    });
    r.interrupts.Deliver(SIGTERM);
    ASSERT_TRUE(r.events.WaitFor(end)) << "a run that does not end in time is not waited for";
    EXPECT_EQ(r.events.All(), (std::vector<std::string>{"gave up", end}));
  }
}
// A closing terminal hangs up twice (the shell, then the kernel as the shell exits): the second
// hang-up is the same event and lets the clean-up finish. Another interrupt still ends the run at
// once, after the last words of what it leaves undone.
TEST(Interrupts, AHangUpTwiceIsOneInterruptAndTheLastWordsComeBeforeACutShortEnd) {
  Recorded r;
  Gate release;
  auto slow = r.interrupts.OnInterrupt([&] {
    r.events.Add("putting back");
    release.Pass();
    r.events.Add("put back");
  });
  auto words = r.interrupts.OnCutShort([&] { r.events.Add("what is not put back"); });
  auto removed_words = r.interrupts.OnCutShort([&] { r.events.Add("removed words"); });
  removed_words = Interrupts::Action();
  r.interrupts.Deliver(SIGHUP);
  ASSERT_TRUE(r.events.WaitFor("putting back"));

  r.interrupts.Deliver(SIGHUP);
  EXPECT_EQ(r.events.All(), std::vector<std::string>{"putting back"}) << "a repeated hang-up ended the clean-up";
  r.interrupts.Deliver(SIGINT);
  EXPECT_EQ(r.events.All(), (std::vector<std::string>{"putting back", "what is not put back",
                                                      "end " + std::to_string(SIGINT)}));
  release.Open();
  EXPECT_TRUE(r.events.WaitFor("end " + std::to_string(SIGHUP)));
  EXPECT_EQ(r.events.All().size(), 5u) << "the clean-up ran no last words";
}

// The signals themselves, in a child process that the real end kills. The signals start with
// their default actions whatever the test program was started with: a shell that starts a
// background job without job control makes it ignore SIGINT, which the tool then keeps ignored.
class InterruptSignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction by_default {};
      by_default.sa_handler = SIG_DFL;
      ::sigaction(kSignals[i], &by_default, &started_with_[i]);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &started_with_[i], nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction started_with_[std::size(kSignals)] {};
};

void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// Waits for the end by a signal; ends normally if it does not come within the bound.
[[noreturn]] void awaitTheEnd() {
  for (int i = 0; i < 100; ++i) ::usleep(100 * 1000);
  _exit(0);
}

TEST_F(InterruptSignalsDeathTest, EachSignalRunsTheCleanUpAndEndsTheProcessByItself) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          WatchInterruptSignals();
          // A thread made after the watcher started must leave the signal to it as well.
          std::thread([] { awaitTheEnd(); }).detach();
          auto first = ProcessInterrupts().OnInterrupt([] { say("first\n"); });
          auto last = ProcessInterrupts().OnInterrupt([] { say("last\n"); });
          ::kill(::getpid(), signal);
          awaitTheEnd();
        },
        ::testing::KilledBySignal(signal), "^last\nfirst\n$")
        << strsignal(signal);
  }
}

TEST_F(InterruptSignalsDeathTest, ASignalTheParentIgnoresStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        WatchInterruptSignals();
        auto action = ProcessInterrupts().OnInterrupt([] { say("cleaned up\n"); });
        ::kill(::getpid(), SIGHUP);
        ::usleep(300 * 1000);
        say("still running\n");
        ::kill(::getpid(), SIGTERM);
        awaitTheEnd();
      },
      ::testing::KilledBySignal(SIGTERM), "^still running\ncleaned up\n$");
}

TEST_F(InterruptSignalsDeathTest, ASecondSignalDuringTheCleanUpEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        WatchInterruptSignals();
        auto stuck = ProcessInterrupts().OnInterrupt([] {
          say("shutting down\n");
          ::kill(::getpid(), SIGINT);
          awaitTheEnd();
        });
        ::kill(::getpid(), SIGTERM);
        awaitTheEnd();
      },
      ::testing::KilledBySignal(SIGINT), "^shutting down\n$");
}

TEST_F(InterruptSignalsDeathTest, ASecondHangUpDuringTheCleanUpLetsItFinish) {
  EXPECT_EXIT(
      {
        WatchInterruptSignals();
        auto restore = ProcessInterrupts().OnInterrupt([] {
          say("putting back\n");
          ::kill(::getpid(), SIGHUP);
          ::usleep(300 * 1000);
          say("put back\n");
        });
        ::kill(::getpid(), SIGHUP);
        awaitTheEnd();
      },
      ::testing::KilledBySignal(SIGHUP), "^putting back\nput back\n$");
}

TEST_F(InterruptSignalsDeathTest, ANormalExitDuringTheCleanUpGivesWayToTheSignal) {
  EXPECT_EXIT(
      {
        WatchInterruptSignals();
        std::atomic<bool> cleaning{false};
        auto action = ProcessInterrupts().OnInterrupt([&cleaning] {
          cleaning = true;
          ::usleep(300 * 1000);
          say("cleaned up\n");
        });
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 1000 && !cleaning; ++i) ::usleep(10 * 1000);
        ExitProcess(3);
      },
      ::testing::KilledBySignal(SIGTERM), "^cleaned up\n$");
}

}  // namespace
}  // namespace brivane
