#pragma once
// Reading the first JSON value of an answer body; heavy header, include only where JSON is read.
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace brivane {

// Reads the first JSON value of the text; anything after it is not examined. A text holding
// nothing but white space gives an error of kind kEndOfInput.
Result<nlohmann::json> DecodeFirstJsonValue(std::string_view text);

// A parse error's text without the text it quotes ("last read: '...'"), which could be part of a
// password: what, where (line and column) and what was expected, in words only.
std::string JsonParseErrorText(std::string_view what);

// A member's text; empty when the value is not an object or the member is absent or not text.
std::string TextMember(const nlohmann::json& object, const char* name);

// The reader's error for a value of the wrong kind, e.g. a text where an object belongs.
Error JsonTypeError(std::string_view expected, const nlohmann::json& found);

}  // namespace brivane
