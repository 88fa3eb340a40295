#pragma once
// A logger for tests: Print texts verbatim and leveled calls as "{Call: message [param, ...]}\n",
// all in one transcript, so a test can assert what the operator sees in order.
#include <stdexcept>
#include <string>

#include "logging/log.h"

namespace brivane::fakes {

class RecordingLog final : public LoggerInterface {
 public:
  void Debug(LogMessage msg, std::initializer_list<LogParam> params) override { record("Debug", msg, params); }
  void Error(LogMessage msg, std::initializer_list<LogParam> params) override { record("Error", msg, params); }
  [[noreturn]] void Fatal(LogMessage msg, std::initializer_list<LogParam> params) override {
    record("Fatal", msg, params);
    throw std::logic_error("Fatal called: " + msg.value.Text());
  }
  void Info(LogMessage msg, std::initializer_list<LogParam> params) override { record("Info", msg, params); }
  void Print(LogMessage msg, std::initializer_list<LogParam>) override { transcript += msg.value.Text(); }
  void Warn(LogMessage msg, std::initializer_list<LogParam> params) override { record("Warn", msg, params); }

  std::string transcript;

 private:
  void record(const char* call, const LogMessage& msg, std::initializer_list<LogParam> params) {
    transcript += "{";
    transcript += call;
    transcript += ": " + msg.value.Text();
    if (params.size() > 0) {
      transcript += " [";
      bool first = true;
      for (const auto& p : params) {
        if (!first) transcript += ", ";
        first = false;
        if (const auto* v = std::get_if<LogValue>(&p.item))
          transcript += v->Text();
        else
          transcript += std::get<Field>(p.item).key + "=" + std::get<Field>(p.item).value.Text();
      }
      transcript += "]";
    }
    transcript += "}\n";
  }
};

// Installs a RecordingLog as the process's Log for the scope.
class ScopedRecordingLog {
 public:
  ScopedRecordingLog() : previous_(Log) { Log = &log; }
  ~ScopedRecordingLog() { Log = previous_; }
  ScopedRecordingLog(const ScopedRecordingLog&) = delete;
  ScopedRecordingLog& operator=(const ScopedRecordingLog&) = delete;

  RecordingLog log;

 private:
  LoggerInterface* previous_;
};

}  // namespace brivane::fakes
