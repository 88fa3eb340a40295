#pragma once
// The process-wide logger: plain console text (Print) and leveled, tab-separated lines.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace brivane {

// A value that a log call can carry: text, error, number or boolean.
struct LogValue {
  std::variant<std::string, Error, std::int64_t, std::uint64_t, double, bool> value;

  LogValue(const char* text) : value(std::string(text)) {}
  LogValue(std::string text) : value(std::move(text)) {}
  LogValue(std::string_view text) : value(std::string(text)) {}
  LogValue(Error error) : value(std::move(error)) {}
  LogValue(bool flag) : value(flag) {}
  // Unsigned numbers keep their own type, so that values past the signed range stay right.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T number) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<std::int64_t>(number);
    } else {
      value = static_cast<std::uint64_t>(number);
    }
  }
  template <std::floating_point T>
  LogValue(T number) : value(static_cast<double>(number)) {}

  bool IsText() const { return std::holds_alternative<std::string>(value); }
  // The default text form: a text unchanged, an error as its text, numbers printed.
  std::string Text() const;
};

// A ready key/value field.
struct Field {
  std::string key;
  LogValue value;
};

// One parameter of a log call: a value or a ready field.
struct LogParam {
  std::variant<LogValue, Field> item;

  LogParam(Field field) : item(std::move(field)) {}
  template <class T>
    requires std::constructible_from<LogValue, T>
  LogParam(T&& v) : item(LogValue(std::forward<T>(v))) {}
};

// The message of a log call, with the source position of the calling statement.
struct LogMessage {
  LogValue value;
  std::source_location where;

  template <class T>
    requires std::constructible_from<LogValue, T>
  LogMessage(T&& v, std::source_location loc = std::source_location::current())
      : value(std::forward<T>(v)), where(loc) {}
};

enum class Level { Debug, Info, Warn, Error, Fatal };

// Error and fatal lines say why: an Error as the message shows its Explained() text, and each
// Error parameter that no key/value field takes follows the message as ": " and its Explained()
// text. Lower levels show an Error message without its reason and leave such parameters out.

class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;
  virtual void Debug(LogMessage msg, std::initializer_list<LogParam> params = {}) = 0;
  virtual void Error(LogMessage msg, std::initializer_list<LogParam> params = {}) = 0;
  [[noreturn]] virtual void Fatal(LogMessage msg, std::initializer_list<LogParam> params = {}) = 0;
  virtual void Info(LogMessage msg, std::initializer_list<LogParam> params = {}) = 0;
  virtual void Print(LogMessage msg, std::initializer_list<LogParam> params = {}) = 0;
  virtual void Warn(LogMessage msg, std::initializer_list<LogParam> params = {}) = 0;
};

// The level a name selects: debug, info, warn or warning, error, fatal, matched exactly and
// then in lower case; an empty or unknown name gives info.
Level ParseLevel(std::string_view name);

// Builds the console logger. Leveled lines and Print go to out_fd (standard output).
std::unique_ptr<LoggerInterface> NewConsoleLogger(std::string_view level_name, int out_fd = 1);

// The key/value fields of a leveled line, by the rules of the log format.
std::vector<Field> ConvertToFields(const std::vector<LogParam>& params);

// Set once by the entry point before anything else runs; only read afterwards.
extern LoggerInterface* Log;

}  // namespace brivane
