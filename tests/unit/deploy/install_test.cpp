// What the operator sees on the real console logger when an action fails early, and how an
// interrupted install ends. The flows themselves are tested in the network-namespace suite,
// where ports 80 and 443 are free.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <utility>

#include "base/text.h"
#include "deploy/vcenter_release.h"
#include "plugin_fixture.h"

namespace brivane {
namespace {

using fakes::Answer;
using fakes::PluginUnderTest;
using fakes::Script;
using namespace std::chrono_literals;

// Runs the action with the console logger writing to a temporary file and returns what it wrote.
template <class Action>
std::string ConsoleOf(Action action) {
  FILE* file = std::tmpfile();
  auto logger = NewConsoleLogger("debug", fileno(file));
  LoggerInterface* previous = Log;
  Log = logger.get();
  action();
  Log = previous;
  std::string text;
  std::rewind(file);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  std::fclose(file);
  return text;
}

const std::string kLeveled = R"re([^\t\n]+\t\x1b\[31mERROR\x1b\[0m\t\w+/(\w+)\.cpp:\d+\t)re";

TEST(ConsoleOutput, InstallWithoutSessionShowsTheFixedTextAndTheAbortLine) {
  PluginUnderTest t;
  t.logged_in = false;
  std::string out = ConsoleOf([&] { EXPECT_EQ(t.plugin().Install(t.ctx).error().message, "No client found"); });
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\\[Server\\] Trying to communicate with server vcenter\\.brivane\\.test\\.\\.\\." + kLeveled +
                      "There is a problem while trying to communicate with vCenter: No client found\n"
                      "ERROR\n\\[Abort\\] There is a problem while trying to communicate with vCenter\n")))
      << out;
  EXPECT_NE(out.find("deploy/install.cpp:"), std::string::npos) << out;
}

TEST(ConsoleOutput, UninstallOfAWrongUrlShowsTheParseError) {
  PluginUnderTest t;
  t.conf().vcenter_address = "10.0.0.1:443";
  std::string out = ConsoleOf([&] { EXPECT_FALSE(t.plugin().Uninstall(t.ctx, false)); });
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\\[Server\\] Trying to communicate with server 10\\.0\\.0\\.1:443\\.\\.\\." + kLeveled +
                      "parse \"10\\.0\\.0\\.1:443\": first path segment in URL cannot contain colon\n"
                      "ERROR\n\\[Abort\\] There is a problem while trying to communicate with vCenter - wrong URL\n")))
      << out;
}

// A fake clock that runs a step at its first sleep (the settle time after the restart).
class FirstSleepClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return inner.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() override { return inner.SteadyNow(); }
  void SleepFor(std::chrono::milliseconds d) override {
    if (on_first_sleep) std::exchange(on_first_sleep, nullptr)();
    inner.SleepFor(d);
  }
  fakes::FakeClock inner;
  std::function<void()> on_first_sleep;
};

// Once the extension is registered, an interrupt stops the wait or the hand-off in progress; the
// install logs its REST session out and ends saying what is left to finish, and the end of the
// process waits for the run to have said it.
TEST(InterruptedInstall, EndsSayingWhatIsLeftToFinish) {
  const std::string upload = "PUT https://vcenter.brivane.test/ui/brn/rest/services/upload_config";
  struct Case {
    const char* name;
    bool during_settle;  // else while the settings are being sent
    std::string line_end;
    std::string reason;
  } cases[] = {
      {"settle", true, "[Server] Wait for installation vCenter Brivane Plugin...INTERRUPTED\n",
       "the extension com.brivane.brn is registered and vsphere-ui was told to restart, but it did not start "
       "again and the plug-in did not receive its settings: once vsphere-ui runs, run vcenter-brivane -upgrade "
       "to finish"},
      {"hand-off", false, "OK\nSending config to Brivane vCenter plugin...INTERRUPTED\n",
       "the extension com.brivane.brn is registered and vsphere-ui restarted, but the plug-in did not receive "
       "its settings: run vcenter-brivane -upgrade to finish"},
  };
  for (const auto& c : cases) {
    std::atomic<int> ended_by{0};
    Interrupts interrupts([&](int signal) { ended_by = signal; });
    PluginUnderTest t;
    FirstSleepClock clock;
    t.deployer_clock = &clock;
    t.vc->http = Script{Answer(200, fakes::kIndex)};
    t.vc->rest[upload] = Script{Answer(404)};  // not deployed yet: tried again until the deadline
    auto interrupt = [&] {
      interrupts.Deliver(SIGTERM);
      EXPECT_TRUE(t.ctx.WaitFor(10s)) << c.name << ": the interrupt did not stop the run";
    };
    if (c.during_settle) {
      clock.on_first_sleep = interrupt;
    } else {
      t.vc->on_rest = [&interrupt, sent = false](const HttpRequest& request) mutable {
        if (request.method == "PUT" && !std::exchange(sent, true)) interrupt();
      };
    }
    t.plugin().StopOnInterrupt(interrupts, [&t] { t.ctx.Cancel(); });

    auto installed = t.plugin().Install(t.ctx);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().message, "Interrupted") << c.name;
    EXPECT_EQ(installed.error().reason, c.reason) << c.name;
    EXPECT_TRUE(t.out().ends_with(c.line_end)) << c.name << ":\n" << t.out();
    EXPECT_NE(t.vc->Find(kPluginKey), nullptr) << c.name;
    EXPECT_EQ(t.vc->Count("REST PUT"), c.during_settle ? 0u : 1u) << c.name;
    EXPECT_EQ(t.vc->calls.back(), "REST Logout") << c.name;
    EXPECT_EQ(ended_by, 0) << c.name << ": the process ended before the run";
    interrupts.HoldExit();  // the run's end
    EXPECT_EQ(ended_by, SIGTERM) << c.name;
  }
}

TEST(ConsoleOutput, HandOffNeverShowsThePasswordsOrTheKey) {
  PluginUnderTest t;
  t.conf().encryption_key = "short";
  std::string out = ConsoleOf([&] { EXPECT_TRUE(t.plugin().RestartAndWait(t.ctx)); });
  EXPECT_NE(out.find("Failed to create cipher"), std::string::npos) << out;
  for (const Secret* secret : {&t.conf().password, &t.conf().keystore_password, &t.conf().encryption_key})
    EXPECT_EQ(out.find(secret->Reveal()), std::string::npos) << secret->Reveal() << " in:\n" << out;
}

}  // namespace
}  // namespace brivane

namespace brivane {
namespace {

TEST(VcenterRelease, MajorAndMinorFromTheAboutVersion) {
  struct Case {
    const char* version;
    std::optional<std::pair<int, int>> release;
    bool without_restart;
    bool local_plugins_end;
  } cases[] = {
      {"6.7.0", std::pair{6, 7}, false, false}, {"7.0.3", std::pair{7, 0}, true, false},
      {"8.0.2.00300", std::pair{8, 0}, true, false}, {"9.0.0.0", std::pair{9, 0}, true, true},
      {"10", std::pair{10, 0}, true, true},      {"", std::nullopt, false, false},
      {"vCenter 8", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto release = ParseVcenterRelease(c.version);
    ASSERT_EQ(release.has_value(), c.release.has_value()) << c.version;
    if (!release) continue;
    EXPECT_EQ(std::pair(release->major, release->minor), *c.release) << c.version;
    EXPECT_EQ(DeploysPluginsWithoutRestart(*release), c.without_restart) << c.version;
    EXPECT_EQ(LocalPluginsUnsupported(*release), c.local_plugins_end) << c.version;
  }
}

// -no-restart on a vCenter whose vSphere Client deploys nothing by itself stops every action
// before it asks vCenter anything.
TEST(VcenterRelease, NoRestartIsRefusedBeforeSevenBeforeAnythingHappens) {
  // vCenter's own text is shown escaped: it cannot start a line of its own.
  for (const char* version : {"6.7.0", "6.5", "", "6.7\r\n[OK] forged\x1b]0;t\x07"}) {
    for (const char* action : {"install", "upgrade", "uninstall"}) {
      PluginUnderTest t;
      t.vc->content.about.version = version;
      t.vc->Register("com.brivane.brn", "2.4.0");
      t.plugin().SkipRestart(true);
      auto done = std::string(action) == "install"   ? t.plugin().Install(t.ctx)
                  : std::string(action) == "upgrade" ? t.plugin().Upgrade(t.ctx)
                                                     : t.plugin().Uninstall(t.ctx, false);
      ASSERT_FALSE(done) << action << " " << version;
      EXPECT_EQ(done.error().message, "-no-restart needs vCenter 7.0 or later") << action;
      const std::string named = *version ? "this vCenter is " + EscapeText(version) : "of an unknown version";
      EXPECT_NE(done.error().reason.find(named), std::string::npos) << done.error().reason;
      EXPECT_TRUE(t.vc->calls.empty()) << action << ": " << t.vc->calls.front();
      EXPECT_EQ(t.out(), "") << action;
      EXPECT_NE(t.vc->Find("com.brivane.brn"), nullptr);
    }
  }
}

}  // namespace
}  // namespace brivane
