// The development server's request lines: targets cut to 200 characters, at most ten lines a
// second, and the count of the lines left out.
#include "devserver/request_log.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "captured_log.h"
#include "fake_clock.h"

namespace brivane {
namespace {

using std::chrono::milliseconds;

std::string plannedLine(const std::string& target) { return "Plugin file request: " + EscapeText(target) + "\n"; }

TEST(BoundedRequestLine, CutsTheTargetAtTwoHundredCharacters) {
  const std::string route = "/plugin_1.2.3.zip?";  // 18 characters
  struct Case {
    const char* name;
    std::string target;
    std::string logged;  // the target as the line shows it
  } cases[] = {
      {"short", route + "x=1", route + "x=1"},
      {"200 characters", route + std::string(182, 'a'), route + std::string(182, 'a')},
      {"201 characters", route + std::string(183, 'a'), route + std::string(182, 'a') + "...(cut)"},
      {"64 KiB", route + std::string(64 * 1024, 'a'), route + std::string(182, 'a') + "...(cut)"},
      // Characters, not bytes: "é" is two bytes, one character.
      {"UTF-8", route + [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xc3\xa9"; return s; }(),
       route + [] { std::string s; for (int i = 0; i < 182; ++i) s += "\xc3\xa9"; return s; }() + "...(cut)"},
      // A control character or a stray byte is one character, shown escaped as the rest.
      {"escaped at the cut", route + std::string(181, 'a') + "\x1b" + "[2J" + std::string(50, 'b'),
       route + std::string(181, 'a') + "\\x1b...(cut)"},
      {"stray byte at the cut", route + std::string(181, 'a') + "\xff" + std::string(50, 'b'),
       route + std::string(181, 'a') + "\\xff...(cut)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BoundedRequestLine(plannedLine(c.target), c.target), "Plugin file request: " + c.logged + "\n") << c.name;
  }
  // A line that does not carry the target has nothing of the client's to cut.
  const std::string long_target = route + std::string(300, 'a');
  EXPECT_EQ(BoundedRequestLine("Plugin file request\n", long_target), "Plugin file request\n");
}

class RequestLogTest : public ::testing::Test {
 protected:
  // Prints count lines "request <n>" from first on; how many of them were the first left out.
  int print(int first, int count) {
    int first_left_out = 0;
    for (int i = first; i < first + count; ++i) first_left_out += requests_.Print("request " + std::to_string(i) + "\n");
    return first_left_out;
  }
  std::string logged() {
    std::string text = log_.Text();
    std::string fresh = text.substr(seen_);
    seen_ = text.size();
    return fresh;
  }
  static std::string lines(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) text += "request " + std::to_string(i) + "\n";
    return text;
  }

  fakes::CapturedLog log_;
  fakes::FakeClock clock_;
  RequestLog requests_{clock_};
  std::size_t seen_ = 0;
};

TEST_F(RequestLogTest, TenLinesASecondThenTheCountOnceTheSecondIsOver) {
  EXPECT_EQ(print(0, 25), 1) << "the first line left out asks for a flush";
  EXPECT_EQ(logged(), lines(0, 10));
  EXPECT_EQ(requests_.SecondEnds(), clock_.SteadyNow() + milliseconds(1000));

  clock_.Advance(milliseconds(999));
  requests_.Flush();
  EXPECT_EQ(logged(), "") << "the second is not over";
  EXPECT_EQ(print(25, 1), 0);
  clock_.Advance(milliseconds(1));
  requests_.Flush();
  EXPECT_EQ(logged(), "\u2026 16 more requests not logged\n");
  requests_.Flush();
  EXPECT_EQ(logged(), "") << "a count is said once";

  // The next second begins with the next line.
  clock_.Advance(milliseconds(5000));
  EXPECT_EQ(print(100, 10), 0);
  EXPECT_EQ(logged(), lines(100, 10));
}

TEST_F(RequestLogTest, TheCountComesBeforeTheNextSecondsFirstLine) {
  print(0, 11);
  clock_.Advance(milliseconds(1500));
  print(11, 1);
  EXPECT_EQ(logged(), lines(0, 10) + "\u2026 1 more request not logged\n" + lines(11, 1));
  // Lines spread over seconds are all logged.
  for (int i = 12; i < 40; ++i) {
    clock_.Advance(milliseconds(300));
    print(i, 1);
  }
  EXPECT_EQ(logged(), lines(12, 28));
}

TEST_F(RequestLogTest, AStoppingServerSaysTheCountAtOnce) {
  print(0, 13);
  logged();
  requests_.Flush(/*now_or_never=*/true);
  EXPECT_EQ(logged(), "\u2026 3 more requests not logged\n");
  requests_.Flush(/*now_or_never=*/true);
  EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace brivane
