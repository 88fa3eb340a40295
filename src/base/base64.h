#pragma once
// Base64 as HTTP and the plug-in's settings carry binary data and credentials.
#include <string>
#include <string_view>

namespace brivane {

// Standard base64 (RFC 4648, "+" and "/"), padded with "=" to a multiple of four characters.
std::string Base64(std::string_view bytes);

}  // namespace brivane
