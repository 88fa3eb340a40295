#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "captured_log.h"
#include "devserver/development_server.h"
#include "logging/log.h"

namespace brivane {
namespace {

const char* const kPrompt =
    "Failed to find ipv4 address, enter desired host address or hostname (e.g. 192.168.0.153 or "
    "devbox.example.com): ";

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool mask = true) {
  return {{a, b, c, d}, mask};
}
InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, true};
}
InterfaceAddress v6(std::vector<std::uint8_t> bytes) { return {std::move(bytes), true}; }

// Standard input as a string; records how much of it was taken.
struct FakeInput {
  std::string text;
  std::size_t taken = 0;
  bool fail = false;

  Result<std::size_t> Read(char* buffer, std::size_t size) {
    if (fail) return Fail("input/output error");
    std::size_t n = std::min(size, text.size() - taken);
    text.copy(buffer, n, taken);
    taken += n;
    return n;
  }
};

using fakes::CapturedLog;

struct Outcome {
  std::string result;
  std::string log;
  std::size_t input_taken;
};

Outcome getLocalIP(Result<std::vector<InterfaceAddress>> addresses, FakeInput input = {}) {
  CapturedLog log;
  HostSources sources{[&] { return addresses; },
                      [&](char* buffer, std::size_t size) { return input.Read(buffer, size); }};
  std::string result = GetLocalIP(sources);
  return {result, log.Text(), input.taken};
}

TEST(GetLocalIP, PicksTheLastInterfaceAddressBeginning10_246) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    const char* chosen;
  } cases[] = {
      {"the later of two wins", {v4(10, 246, 0, 7), v4(192, 168, 1, 20), v4(10, 246, 3, 9)}, "10.246.3.9"},
      {"IPv4 in mapped form", {mapped(10, 246, 1, 2), v4(172, 16, 0, 1)}, "10.246.1.2"},
      {"a plain prefix of the text", {v4(10, 246, 200, 1)}, "10.246.200.1"},
      {"one with a mask after one without", {v4(10, 246, 0, 5, false), v4(10, 246, 0, 6)}, "10.246.0.6"},
  };
  for (const auto& c : cases) {
    Outcome run = getLocalIP(c.addresses);
    EXPECT_EQ(run.result, c.chosen) << c.name;
    EXPECT_EQ(run.log, std::string("Using host IP: ") + c.chosen + "\n") << c.name;
    EXPECT_EQ(run.input_taken, 0u) << c.name;
  }
}

TEST(GetLocalIP, AsksWhenNoAddressMatches) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
  } cases[] = {
      {"no addresses", {}},
      {"other IPv4 addresses only", {v4(192, 168, 1, 20), v4(10, 24, 6, 1), v4(10, 2, 46, 1)}},
      {"an address without a mask", {v4(10, 246, 0, 5, false)}},
      {"loopback", {v4(127, 0, 0, 1)}},
      {"IPv6 ending in 10.246.0.1", {v6({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 10, 246, 0, 1})}},
      {"IPv4-compatible IPv6", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 246, 0, 1})}},
      {"neither 4 nor 16 bytes", {v6({10, 246, 0, 1, 0})}},
  };
  for (const auto& c : cases) {
    Outcome run = getLocalIP(c.addresses, {"myhost\n"});
    EXPECT_EQ(run.result, "myhost\n") << c.name;
    EXPECT_EQ(run.log, kPrompt) << c.name;
  }
}

TEST(GetLocalIP, ReadsOneLineWithItsLineEnd) {
  struct Case {
    const char* name;
    FakeInput input;
    const char* result;
    std::size_t taken;
    bool logged;
  } cases[] = {
      {"a name between spaces", {"  myhost  \n"}, "  myhost  \n", 11, false},
      {"only the first line is taken", {"host-a\nhost-b\n"}, "host-a\n", 7, false},
      {"an empty line", {"\n"}, "\n", 1, false},
      {"no input at all", {""}, "", 0, true},
      {"input ends without a line end", {"10.0.0.5"}, "10.0.0.5", 8, true},
      {"read error", {"x\n", 0, true}, "", 0, true},
  };
  for (const auto& c : cases) {
    Outcome run = getLocalIP(std::vector<InterfaceAddress>{}, c.input);
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.input_taken, c.taken) << c.name << ": later prompts still get the rest";
    EXPECT_EQ(run.log.find("Failed to read host") != std::string::npos, c.logged) << c.name << "\n" << run.log;
  }

  std::string long_line(10000, 'h');
  Outcome run = getLocalIP(std::vector<InterfaceAddress>{}, {long_line + "\n"});
  EXPECT_EQ(run.result, long_line + "\n") << "longer than any buffer";
}

TEST(GetLocalIP, FailedEnumerationIsLoggedAndTheOperatorAsked) {
  Outcome run = getLocalIP(Fail("route ip+net: no such device"), {"10.246.0.1\n"});
  EXPECT_EQ(run.result, "10.246.0.1\n");
  EXPECT_NE(run.log.find("route ip+net: no such device"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(kPrompt), std::string::npos) << run.log;
}

TEST(CreateServer, TakesTheTrimmedAddress) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::string input;
    std::optional<std::string> url;
  } cases[] = {
      {"interface address", {v4(10, 246, 0, 7)}, "", "10.246.0.7"},
      {"typed, spaces and line end removed", {}, "  myhost  \n", "myhost"},
      {"typed without line end", {}, "10.0.0.5", "10.0.0.5"},
      {"nothing typed", {}, "", std::nullopt},
      {"only white space typed", {}, " \t\r\n", std::nullopt},
      {"no-break and ideographic spaces", {}, "\u00a0my\u00a0host\u3000\r\n", "my\u00a0host"},
      {"only Unicode white space typed", {}, "\u2003\u0085\n", std::nullopt},
      {"an invalid byte is kept", {}, "\xa0host \n", "\xa0host"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    FakeInput input{c.input};
    HostSources sources{[&] { return Result<std::vector<InterfaceAddress>>(c.addresses); },
                        [&](char* buffer, std::size_t size) { return input.Read(buffer, size); }};
    auto server = CreateServer("1.2.3", sources);
    if (!c.url) {
      EXPECT_EQ(server, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(server, nullptr) << c.name;
    EXPECT_EQ(server->URL, *c.url) << c.name;
    EXPECT_EQ(server->Version, "1.2.3") << c.name;
  }
}

TEST(ValidatePluginVersion, RefusesTextThatCouldNameAnotherFileOrBreakALine) {
  struct Case {
    std::string version;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"1.2.3", nullptr},
      {"", nullptr},
      {"2.0.0-beta+7", nullptr},
      {"1.2.3 (build 4)", nullptr},
      {"../secret", "Invalid plugin version: \"../secret\""},
      {"1..2", "Invalid plugin version: \"1..2\""},
      {"a/b", "Invalid plugin version: \"a/b\""},
      {"a\\b", "Invalid plugin version: \"a\\\\b\""},
      {"1.2\r\nX-Injected: 1", "Invalid plugin version: \"1.2\\r\\nX-Injected: 1\""},
      {std::string("1\0x", 3), "Invalid plugin version: \"1\\x00x\""},
      {"1\x1b[2J", "Invalid plugin version: \"1\\x1b[2J\""},
      {"1\x7f", "Invalid plugin version: \"1\\x7f\""},
  };
  for (const auto& c : cases) {
    auto result = ValidatePluginVersion(c.version);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.version;
    } else {
      ASSERT_FALSE(result) << c.version;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(CreateServer, RefusesAnInvalidVersionBeforeAskingAnything) {
  CapturedLog log;
  FakeInput input{"myhost\n"};
  HostSources sources{[] { return Result<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); },
                      [&](char* buffer, std::size_t size) { return input.Read(buffer, size); }};
  EXPECT_EQ(CreateServer("../../etc/passwd", sources), nullptr);
  EXPECT_EQ(input.taken, 0u);
  std::string text = log.Text();
  EXPECT_NE(text.find("Invalid plugin version: "), std::string::npos) << text;
  EXPECT_NE(text.find("../../etc/passwd"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPrompt), std::string::npos) << text;
}

}  // namespace
}  // namespace brivane
