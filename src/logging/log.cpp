/*
 * Turns log calls into console text: a leveled call becomes one line of time, colored level,
 * source position and message, parted by tabs, with key/value fields in braces when there are any.
 * The leveled methods of ConsoleLogger share one write method, which builds the line first and
 * holds the mutex only while writing it out. ConvertToFields and errorsOutsideFields walk the same
 * parameters by one pairing rule, so an error parameter is shown as a field or behind the message,
 * not as both. Print bypasses the level, the fields and the mutex.
 */
#include "logging/log.h"


#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/text.h"
#include "logging/run_log.h"
#include "system/calendar_time.h"
#include "system/file_io.h"
#include "system/interrupt_signals.h"

namespace brivane {

LoggerInterface* Log = nullptr;

namespace {

// Gives the shortest digits that read back as the same double. The buffer has room for the longest
// fixed form, roughly 330 characters for numbers near the ends of the double range.
std::string formatDouble(double number, std::chars_format format) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, format);
  if (ec != std::errc()) return std::to_string(number);
  return std::string(buffer, end);
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  out += JsonStringContent(text);
  out += '"';
}

// An error goes in as its message alone, without the reason that Explained() adds. Finite doubles
// are written in fixed form, so 1e21 becomes 1000000000000000000000 here, while LogValue::Text
// gives 1e+21.
void appendJsonValue(std::string& out, const LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, Error>) {
          appendJsonString(out, v.message);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(v);
        } else {
          // JSON has no NaN or infinities: they go as strings.
          if (std::isnan(v)) {
            out += "\"NaN\"";
          } else if (std::isinf(v)) {
            out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            out += formatDouble(v, std::chars_format::fixed);
          }
        }
      },
      value.value);
}

// Local time in ISO 8601 with milliseconds, "Z" for a zero offset.
std::string isoTime(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since_epoch = now.time_since_epoch();
  // Rounding down, not toward zero, keeps the milliseconds in 0 to 999 before 1970 too: -0.25 s
  // splits into second -1 and 750 ms.
  auto secs = floor<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  const LocalCalendarTime local = LocalTimeOf(t);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local.calendar);
  std::string out(stamp, n);
  char rest[64];
  long offset = local.utc_offset_seconds;
  if (offset == 0) {
    std::snprintf(rest, sizeof rest, ".%03lldZ", static_cast<long long>(millis));
  } else {
    // The sign is taken off before dividing, so that hours and minutes both print as positive
    // numbers: -12600 s gives '-' and 210 minutes, written "-0330".
    char sign = offset < 0 ? '-' : '+';
    long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(rest, sizeof rest, ".%03lld%c%02ld%02ld", static_cast<long long>(millis), sign,
                  minutes / 60, minutes % 60);
  }
  out += rest;
  return out;
}

// The last directory and the file name, then the line: "src/conf.cpp:42".
std::string callerText(const std::source_location& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  if (file.empty() || where.line() == 0) return "undefined";
  std::string line = ":" + std::to_string(where.line());
  auto last = file.rfind('/');
  // A slash at index 0 has nothing before it, and last - 1 would wrap around to the largest
  // size_t.
  if (last == std::string_view::npos || last == 0) return std::string(file) + line;
  auto before = file.rfind('/', last - 1);
  // With a single slash the path is already a directory and a file name, so it is kept whole;
  // "/a/src/conf.cpp" is cut to "src/conf.cpp".
  if (before == std::string_view::npos) return std::string(file) + line;
  return std::string(file.substr(before + 1)) + line;
}

const char* levelText(Level level) {
  switch (level) {
    case Level::Debug: return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info: return "\x1b[34mINFO\x1b[0m";
    case Level::Warn: return "\x1b[33mWARN\x1b[0m";
    case Level::Error: return "\x1b[31mERROR\x1b[0m";
    case Level::Fatal: return "\x1b[31mFATAL\x1b[0m";
  }
  return "";
}

// The errors among the parameters that no key/value field takes, by the rules of ConvertToFields.
std::vector<const brivane::Error*> errorsOutsideFields(std::initializer_list<LogParam> params) {
  std::vector<const brivane::Error*> errors;
  const LogParam* items = params.begin();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto* value = std::get_if<LogValue>(&items[i].item);
    if (!value) continue;
    if (value->IsText() && i + 1 < params.size()) {
      ++i;  // the next parameter is this key's value
    } else if (const auto* error = std::get_if<brivane::Error>(&value->value)) {
      errors.push_back(error);
    }
  }
  return errors;
}

// An error or fatal line says why: an error as the message shows its reason, and each error
// parameter that no field takes follows as ": " and its whole text (a message that already ends
// with a colon gets a blank instead).
std::string explainedMessage(const LogValue& message, std::initializer_list<LogParam> params) {
  const auto* error = std::get_if<brivane::Error>(&message.value);
  std::string text = error ? error->Explained() : message.Text();
  for (const auto* cause : errorsOutsideFields(params)) {
    std::string why = cause->Explained();
    if (why.empty()) continue;
    // An empty message gets no separator, so the first reason then starts the text. "cannot
    // connect" and "cannot connect:" both lead to "cannot connect: timed out".
    text += text.empty() ? "" : text.back() == ':' ? " " : ": ";
    text += why;
  }
  return text;
}

// Level and descriptor are fixed at construction; the mutex keeps lines from different threads
// apart. The time is taken before the lock, so lines may come out slightly out of time order.
class ConsoleLogger final : public LoggerInterface {
 public:
  ConsoleLogger(Level level, int out_fd) : level_(level), out_fd_(out_fd) {}

  void Debug(LogMessage msg, std::initializer_list<LogParam> params) override {
    write(Level::Debug, msg, params);
  }
  void Error(LogMessage msg, std::initializer_list<LogParam> params) override {
    write(Level::Error, msg, params);
  }
  [[noreturn]] void Fatal(LogMessage msg, std::initializer_list<LogParam> params) override {
    write(Level::Fatal, msg, params);
    // No clean-up of the caller runs, and threads still serving cannot hold the process; an
    // interrupt being handled still ends it by its signal.
    ExitProcess(1);
  }
  void Info(LogMessage msg, std::initializer_list<LogParam> params) override {
    write(Level::Info, msg, params);
  }
  // Neither a line end nor the parameters are added, and the configured level does not silence it.
  void Print(LogMessage msg, std::initializer_list<LogParam>) override {
    // Not under the logger's lock: one write of the whole text, a failure is ignored.
    (void)WriteToConsole(out_fd_, msg.value.Text());
  }
  void Warn(LogMessage msg, std::initializer_list<LogParam> params) override {
    write(Level::Warn, msg, params);
  }

 private:
  void write(Level level, const LogMessage& msg, std::initializer_list<LogParam> params) {
    // Relies on Level being declared from least to most severe: a threshold of Warn drops Debug
    // and Info. The choice of explainedMessage below needs the same order.
    if (level < level_ && level != Level::Fatal) return;
    auto now = std::chrono::system_clock::now();
    std::string line = isoTime(now);
    line += '\t';
    line += levelText(level);
    line += '\t';
    line += callerText(msg.where);
    line += '\t';
    line += level >= Level::Error ? explainedMessage(msg.value, params) : msg.value.Text();
    auto fields = ConvertToFields(std::vector<LogParam>(params));
    if (!fields.empty()) {
      line += "\t{";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ", ";
        appendJsonString(line, fields[i].key);
        line += ": ";
        appendJsonValue(line, fields[i].value);
      }
      line += '}';
    }
    line += '\n';
    int failure;
    {
      std::lock_guard lock(mutex_);
      failure = WriteToConsole(out_fd_, line);
    }
    // The mutex is already released here. The report carries the time of the line that failed, and
    // a failure to write the report itself is ignored, so this cannot loop.
    if (failure != 0) {
      std::string report = isoTime(now) + " write error: " + std::strerror(failure) + "\n";
      // The line that ends the run must reach someone: standard error shows it instead.
      if (level == Level::Fatal && out_fd_ != kStandardError) report += line;
      (void)WriteToConsole(kStandardError, report);
    }
  }

  Level level_;
  int out_fd_;
  std::mutex mutex_;
};

// Matches case exactly and leaves level untouched when no name fits.
bool parseLevel(std::string_view name, Level& level) {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr Name kNames[] = {{"debug", Level::Debug}, {"info", Level::Info},
                                    {"warn", Level::Warn},   {"warning", Level::Warn},
                                    {"error", Level::Error}, {"fatal", Level::Fatal}};
  for (const auto& n : kNames) {
    if (n.text == name) {
      level = n.level;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string LogValue::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Error>) {
          return v.message;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return std::to_string(v);
        } else {
          if (std::isnan(v)) return "NaN";
          if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
          // General form may use an exponent, which suits message text; field values take the
          // fixed form through appendJsonValue.
          return formatDouble(v, std::chars_format::general);
        }
      },
      value);
}

Level ParseLevel(std::string_view name) {
  if (name.empty()) return Level::Info;
  Level level = Level::Info;
  if (parseLevel(name, level)) return level;
  // "WARNING" misses in the first pass and is found here as "warning".
  if (parseLevel(AsciiLower(name), level)) return level;
  return Level::Info;
}

std::unique_ptr<LoggerInterface> NewConsoleLogger(std::string_view level_name, int out_fd) {
  return std::make_unique<ConsoleLogger>(ParseLevel(level_name), out_fd);
}

// Keeps the order of the parameters and does not merge equal keys. For "host", "a", "port", 443, 7
// it gives host="a" and port=443; the 7 has no key before it and is dropped, as is a text in last
// place.
std::vector<Field> ConvertToFields(const std::vector<LogParam>& params) {
  std::vector<Field> fields;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (const auto* field = std::get_if<Field>(&params[i].item)) {
      fields.push_back(*field);
      continue;
    }
    const auto& value = std::get<LogValue>(params[i].item);
    // A text followed by anything is a key and its value; everything else is dropped.
    if (value.IsText() && i + 1 < params.size()) {
      const auto& next = params[i + 1].item;
      // A ready field in value position gives up its own key: "k" followed by Field{"a", 1}
      // becomes k=1.
      LogValue field_value = std::holds_alternative<Field>(next) ? std::get<Field>(next).value
                                                                 : std::get<LogValue>(next);
      fields.push_back(Field{std::get<std::string>(value.value), std::move(field_value)});
      // Steps over the value just used, so that a text value is not taken as the next key.
      ++i;
    }
  }
  return fields;
}

}  // namespace brivane
