#include "url.h"

namespace brivane {

std::string Url::String() const { return {}; }
std::string Url::Hostname() const { return host; }
std::string Url::Port() const { return {}; }
Result<Url> ParseUrl(std::string_view raw) { return Fail("parse \"" + std::string(raw) + "\": not available yet"); }

}  // namespace brivane
