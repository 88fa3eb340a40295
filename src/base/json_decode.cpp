#include "base/json_decode.h"

#include <sstream>
#include <string>

namespace brivane {
namespace {

// The names the parser gives what it expected, and nothing else: a "; expected " inside the
// quoted text must not let that text through.
bool isTokenName(std::string_view text) {
  static constexpr std::string_view kNames[] = {"<uninitialized>",
                                                "true literal",
                                                "false literal",
                                                "null literal",
                                                "string literal",
                                                "number literal",
                                                "'['",
                                                "'{'",
                                                "']'",
                                                "'}'",
                                                "':'",
                                                "','",
                                                "<parse error>",
                                                "end of input",
                                                "'[', '{', or a literal",
                                                "unknown token"};
  for (auto name : kNames)
    if (text == name) return true;
  return false;
}

}  // namespace

std::string JsonParseErrorText(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "; expected ";
  auto read = what.find(kLastRead);
  if (read == std::string_view::npos) return std::string(what);
  std::string text(what.substr(0, read));
  auto expected = what.rfind(kExpected);
  if (expected != std::string_view::npos && expected > read &&
      isTokenName(what.substr(expected + kExpected.size())))
    text += what.substr(expected);
  return text;
}

std::string TextMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<nlohmann::json> DecodeFirstJsonValue(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(ErrorKind::EndOfInput, "unexpected end of JSON input");
  }
  // Stream extraction parses one value and stops after it, unlike json::parse.
  std::istringstream in{std::string(text)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonParseErrorText(e.what()));
  }
  return value;
}

Error JsonTypeError(std::string_view expected, const nlohmann::json& found) {
  return Error{"[json.exception.type_error.302] type must be " + std::string(expected) + ", but is " +
               found.type_name()};
}

}  // namespace brivane
