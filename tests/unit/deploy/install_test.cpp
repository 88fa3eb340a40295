// What the operator sees on the real console logger when an action fails early. The flows
// themselves are tested in the network-namespace suite, where ports 80 and 443 are free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "plugin_fixture.h"

namespace brivane {
namespace {

using fakes::PluginUnderTest;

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
