#include "logging/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

// A logger writing into a temporary file, and what it wrote.
class CapturedLogger {
 public:
  explicit CapturedLogger(std::string_view level = "debug") : file_(std::tmpfile()) {
    logger_ = NewConsoleLogger(level, fileno(file_));
  }
  ~CapturedLogger() { std::fclose(file_); }
  LoggerInterface* operator->() { return logger_.get(); }

  std::string Output() {
    std::string out;
    char buffer[4096];
    for (off_t offset = 0;;) {
      ssize_t n = pread(fileno(file_), buffer, sizeof buffer, offset);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

 private:
  std::FILE* file_;
  std::unique_ptr<LoggerInterface> logger_;
};

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))";

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Logger, LeveledLineHasTimeColouredLevelCallerAndMessage) {
  CapturedLogger log;
  log->Info("Registering the extension"); int line = __LINE__;
  std::string expected = "^" + kTime + "\t\x1b\\[34mINFO\x1b\\[0m\tlogging/log_test\\.cpp:" +
                         std::to_string(line) + "\tRegistering the extension\n$";
  EXPECT_TRUE(std::regex_match(log.Output(), std::regex(expected))) << log.Output();
}

TEST(Logger, EachOperationWritesItsColouredLevel) {
  struct Case {
    void (LoggerInterface::*op)(LogMessage, std::initializer_list<LogParam>);
    const char* level;
  } cases[] = {
      {&LoggerInterface::Debug, "\x1b[35mDEBUG\x1b[0m"},
      {&LoggerInterface::Info, "\x1b[34mINFO\x1b[0m"},
      {&LoggerInterface::Warn, "\x1b[33mWARN\x1b[0m"},
      {&LoggerInterface::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    CapturedLogger log;
    ((*log.operator->()).*c.op)("message", {});
    std::string out = log.Output();
    EXPECT_NE(out.find(std::string("\t") + c.level + "\t"), std::string::npos) << c.level << ": " << out;
  }
}

TEST(Logger, MessageAndFieldsFollowTheParameterRules) {
  struct Case {
    const char* name;
    LogMessage message;
    std::vector<LogParam> params;
    std::string tail;  // what follows the caller
  } cases[] = {
      {"error parameter follows the message", "Failed to login", {Error{"ServerFaultCode: Cannot complete login"}},
       "\tFailed to login: ServerFaultCode: Cannot complete login\n"},
      {"error as the message", Error{"x509: certificate signed by unknown authority"}, {},
       "\tx509: certificate signed by unknown authority\n"},
      {"lone text parameter is dropped", "Fetching index", {"https://downloads.example/server.json"},
       "\tFetching index\n"},
      {"three texts make one field", "m", {"key", "value", "extra"}, "\tm\t{\"key\": \"value\"}\n"},
      {"error then two texts", "m", {Error{"boom"}, "key", "value"}, "\tm: boom\t{\"key\": \"value\"}\n"},
      {"number value", "m", {"count", 3}, "\tm\t{\"count\": 3}\n"},
      {"ready field, bool, error and float values", "m",
       {Field{"path", "/tmp/x"}, "ok", true, "err", Error{"bad"}, "ratio", 1.5},
       "\tm\t{\"path\": \"/tmp/x\", \"ok\": true, \"err\": \"bad\", \"ratio\": 1.5}\n"},
      {"texts are escaped as JSON", "m", {"k", "a\"b\\c\nd\x01"},
       "\tm\t{\"k\": \"a\\\"b\\\\c\\nd\\u0001\"}\n"},
      {"number as the message", 42, {}, "\t42\n"},
      {"unsigned numbers past the signed range", std::uint64_t{18446744073709551615u},
       {"bytes", std::uint64_t{9223372036854775808u}, "delta", std::int64_t{-3}},
       "\t18446744073709551615\t{\"bytes\": 9223372036854775808, \"delta\": -3}\n"},
  };
  for (auto& c : cases) {
    CapturedLogger log;
    switch (c.params.size()) {  // the interface takes an initializer list
      case 0: log->Error(c.message); break;
      case 1: log->Error(c.message, {c.params[0]}); break;
      case 2: log->Error(c.message, {c.params[0], c.params[1]}); break;
      case 3: log->Error(c.message, {c.params[0], c.params[1], c.params[2]}); break;
      case 4: log->Error(c.message, {c.params[0], c.params[1], c.params[2], c.params[3]}); break;
      case 7:
        log->Error(c.message, {c.params[0], c.params[1], c.params[2], c.params[3], c.params[4],
                               c.params[5], c.params[6]});
        break;
      default: FAIL() << c.name << ": unexpected parameter count";
    }
    std::string out = log.Output();
    ASSERT_GE(out.size(), c.tail.size()) << c.name;
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << c.name << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\t'), std::count(c.tail.begin(), c.tail.end(), '\t') + 2)
        << c.name << ": " << out;
  }
}

// Error and fatal lines say why; the lower levels keep an error parameter out of the line.
TEST(Logger, ErrorsAndTheirReasonsShowOnErrorAndFatalLinesOnly) {
  const Error cause{"Post \"https://vc/sdk\": Could not connect", ErrorKind::Failure, "connection refused by vc:443"};
  struct Case {
    const char* name;
    Level level;
    LogMessage message;
    std::vector<LogParam> params;
    std::string tail;  // what follows the caller
  } cases[] = {
      {"error message with its reason", Level::Error, cause, {},
       "\tPost \"https://vc/sdk\": Could not connect: connection refused by vc:443\n"},
      {"error parameter with its reason", Level::Error, "Failed to create vim client", {cause},
       "\tFailed to create vim client: Post \"https://vc/sdk\": Could not connect: connection refused by vc:443\n"},
      {"a message ending in a colon gets a blank", Level::Error, "Failed to register extension:", {Error{"NotFound"}},
       "\tFailed to register extension: NotFound\n"},
      {"an error without text adds nothing", Level::Error, "Failed to login", {Error{""}}, "\tFailed to login\n"},
      {"an error taken by a field stays in the field", Level::Error, "m", {"err", cause},
       "\tm\t{\"err\": \"Post \\\"https://vc/sdk\\\": Could not connect\"}\n"},
      {"two errors, a field between", Level::Error, "m", {Error{"a"}, "k", "v", Error{"b"}}, "\tm: a: b\t{\"k\": \"v\"}\n"},
      {"a lone text is still dropped", Level::Error, "Invalid server host", {"https://user:pw@host/"},
       "\tInvalid server host\n"},
      {"warn keeps an error parameter out", Level::Warn, "Failed to get service status", {cause},
       "\tFailed to get service status\n"},
      {"warn shows an error message without its reason", Level::Warn, cause, {},
       "\tPost \"https://vc/sdk\": Could not connect\n"},
      {"info keeps an error parameter out", Level::Info, "m", {Error{"secret-looking detail"}}, "\tm\n"},
      {"debug keeps an error parameter out", Level::Debug, "m", {Error{"secret-looking detail"}}, "\tm\n"},
  };
  for (auto& c : cases) {
    CapturedLogger log;
    std::initializer_list<LogParam> none{};
    auto write = [&](std::initializer_list<LogParam> params) {
      switch (c.level) {
        case Level::Debug: log->Debug(c.message, params); break;
        case Level::Info: log->Info(c.message, params); break;
        case Level::Warn: log->Warn(c.message, params); break;
        case Level::Error: log->Error(c.message, params); break;
        case Level::Fatal: FAIL() << "see LoggerDeathTest"; break;
      }
    };
    switch (c.params.size()) {  // the interface takes an initializer list
      case 0: write(none); break;
      case 1: write({c.params[0]}); break;
      case 2: write({c.params[0], c.params[1]}); break;
      case 4: write({c.params[0], c.params[1], c.params[2], c.params[3]}); break;
      default: FAIL() << c.name << ": unexpected parameter count";
    }
    std::string out = log.Output();
    ASSERT_GE(out.size(), c.tail.size()) << c.name << ": " << out;
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << c.name << ": " << out;
  }
}

TEST(Logger, UnknownCallerIsUndefined) {
  CapturedLogger log;
  log->Info(LogMessage("m", std::source_location{}));
  EXPECT_NE(log.Output().find("\tundefined\tm\n"), std::string::npos) << log.Output();
}

TEST(Logger, ZeroOffsetEndsWithZAndOthersWithSignedHoursAndMinutes) {
  struct Case {
    const char* zone;
    std::string suffix;
  } cases[] = {{"UTC", "Z"}, {"IST-5:30", "\\+0530"}, {"EST5", "-0500"}};
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    CapturedLogger log;
    log->Info("m");
    std::regex shape("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}" + c.suffix + "\t.*\n$");
    EXPECT_TRUE(std::regex_match(log.Output(), shape)) << c.zone << ": " << log.Output();
  }
}

TEST(Logger, ParseLevelMatchesExactlyThenInLowerCase) {
  struct Case {
    const char* name;
    Level level;
  } cases[] = {{"", Level::Info},          {"debug", Level::Debug}, {"DEBUG", Level::Debug},
               {"info", Level::Info},      {"warn", Level::Warn},   {"Warning", Level::Warn},
               {"error", Level::Error},    {"FATAL", Level::Fatal}, {"verbose", Level::Info},
               {" debug", Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << "level name: '" << c.name << "'";
}

TEST(Logger, EntriesBelowTheLevelAreNotWritten) {
  struct Case {
    const char* level;
    bool debug, info, warn, error;
  } cases[] = {{"", false, true, true, true},
               {"DEBUG", true, true, true, true},
               {"nonsense", false, true, true, true},
               {"warning", false, false, true, true},
               {"fatal", false, false, false, false}};
  for (const auto& c : cases) {
    CapturedLogger log(c.level);
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    std::string out = log.Output();
    EXPECT_EQ(out.find("\td\n") != std::string::npos, c.debug) << c.level << ": " << out;
    EXPECT_EQ(out.find("\ti\n") != std::string::npos, c.info) << c.level << ": " << out;
    EXPECT_EQ(out.find("\tw\n") != std::string::npos, c.warn) << c.level << ": " << out;
    EXPECT_EQ(out.find("\te\n") != std::string::npos, c.error) << c.level << ": " << out;
  }
}

TEST(Logger, PrintWritesTheTextUnchanged) {
  CapturedLogger log;
  log->Print("[Local] Load configurations...");
  log->Print("OK\n", {"ignored", 3});
  log->Print(Error{"as text"});
  EXPECT_EQ(log.Output(), "[Local] Load configurations...OK\nas text");
}

TEST(Logger, ConcurrentLinesStayWhole) {
  CapturedLogger log;
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log->Info("thread " + std::to_string(t), {"i", i});
    });
  }
  for (auto& thread : threads) thread.join();
  std::string out = log.Output();
  std::regex line("^" + kTime + "\t\x1b\\[34mINFO\x1b\\[0m\t[^\t]+\tthread \\d\t\\{\"i\": \\d+\\}$");
  int count = 0;
  for (std::size_t start = 0; start < out.size();) {
    auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerDeathTest, FatalWritesARedLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        auto log = NewConsoleLogger("error", STDERR_FILENO);
        log->Fatal("invalid input");
      },
      ::testing::ExitedWithCode(1), "\x1b\\[31mFATAL\x1b\\[0m\tlogging/log_test\\.cpp:[0-9]+\tinvalid input");
}

TEST(LoggerDeathTest, FatalLineEndsWithTheReason) {
  EXPECT_EXIT(
      {
        auto log = NewConsoleLogger("error", STDERR_FILENO);
        log->Fatal(Error{"No client found", ErrorKind::Failure, "Failed to login: InvalidLogin"});
      },
      ::testing::ExitedWithCode(1), "\tNo client found: Failed to login: InvalidLogin\n");
}

}  // namespace
}  // namespace brivane
