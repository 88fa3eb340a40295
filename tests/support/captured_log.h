#pragma once
// The real console logger writing to a temporary file for the length of a test, so a test
// can read the exact lines an operator would see.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "logging/log.h"

namespace brivane::fakes {

class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), logger_(NewConsoleLogger("debug", fileno(file_))), previous_(Log) {
    Log = logger_.get();
  }
  ~CapturedLog() {
    Log = previous_;
    std::fclose(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // The same with each leveled line's time, colour and caller cut down to "<LEVEL> message",
  // so that texts can be compared exactly.
  std::string Plain() const {
    static const std::regex prefix(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d{4})\t\x1b\[\d+m(\w+)\x1b\[0m\t[^\t]+\t)");
    return std::regex_replace(Text(), prefix, "<$1> ");
  }

 private:
  std::FILE* file_;
  std::unique_ptr<LoggerInterface> logger_;
  LoggerInterface* previous_;
};

}  // namespace brivane::fakes
