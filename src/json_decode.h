#pragma once
// Reading the first JSON value of an answer body; heavy header, include only where JSON is read.
#include <nlohmann/json.hpp>
#include <string_view>

#include "error.h"

namespace brivane {

// Reads the first JSON value of the text; anything after it is not examined. A text holding
// nothing but white space gives an error marked end_of_input.
Result<nlohmann::json> DecodeFirstJsonValue(std::string_view text);

}  // namespace brivane
