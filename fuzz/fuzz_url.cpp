// The URL parser, and the text form of what it reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto url = brivane::ParseUrl(raw);
  if (!url) {
    FUZZ_CHECK(url.error().message.starts_with("parse \""), raw);
    return 0;
  }
  (void)url->Hostname();
  const std::string port = url->Port();
  FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string::npos, raw);

  // The text form must read back, and to the same text form: a URL the tool rebuilds must not
  // change meaning on its way through another parse.
  const std::string text = url->String();
  auto again = brivane::ParseUrl(text);
  FUZZ_CHECK(again.has_value(), std::string(raw) + " -> " + text);
  FUZZ_CHECK(again->String() == text, std::string(raw) + " -> " + text + " -> " + again->String());
  // A first path segment holding ":" is written after "./" (as Go's net/url does), which reads
  // back as part of the path: the same reference once dot segments are resolved.
  const std::string path = text.starts_with("./") && !url->path.starts_with("./") ? "./" + url->path : url->path;
  FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->path == path &&
                 again->user == url->user && again->password == url->password &&
                 again->raw_query == url->raw_query && again->fragment == url->fragment,
             std::string(raw) + " -> " + text);
  return 0;
}
