#include "base/json_decode.h"

#include <sstream>
#include <string>

namespace brivane {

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
    return Fail(e.what());
  }
  return value;
}

Error JsonTypeError(std::string_view expected, const nlohmann::json& found) {
  return Error{"[json.exception.type_error.302] type must be " + std::string(expected) + ", but is " +
               found.type_name()};
}

}  // namespace brivane
