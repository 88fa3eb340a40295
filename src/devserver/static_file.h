#pragma once
// The answer to a request for a static file, decided from the request's method and headers and
// the file's size and modification time before any byte of the file is read: conditional
// requests (304 Not Modified, 412), byte ranges (206 with one range, or several as
// multipart/byteranges; 416 for ranges past the end), otherwise the whole file. More than 16
// ranges, or ranges adding up to more than the file, get the whole file as well.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

// Time since the epoch; the epoch itself means "unknown".
struct FileTime {
  std::int64_t seconds = 0;
  long nanoseconds = 0;
};

// Literal text (the framing of a multipart body), then a stretch of the file.
struct BodyPart {
  std::string text;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct FilePlan {
  enum class Kind { Content, NotModified, PreconditionFailed, RangeNotSatisfiable };
  Kind kind = Kind::Content;
  int status = 200;
  std::string last_modified;  // empty when the modification time is unknown
  std::string content_range;  // one range: its Content-Range; 416: "bytes */" and the size
  std::string content_type;   // several ranges: the multipart type; otherwise empty (keep the file's)
  std::vector<BodyPart> body;  // Content only
  std::int64_t content_length = 0;
  std::string error;  // the text of a 416 answer
};

// A request header's first value, or "" when absent.
using HeaderLookup = std::function<std::string(std::string_view name)>;

FilePlan PlanFileAnswer(std::string_view method, const HeaderLookup& header, std::int64_t size,
                        FileTime modified, std::string_view content_type, std::string_view boundary);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpTime(std::int64_t seconds);
// The three date forms of HTTP: RFC 1123 (as above), RFC 850 and asctime; none when malformed.
std::optional<std::int64_t> ParseHttpTime(std::string_view text);

}  // namespace brivane
