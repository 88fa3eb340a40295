#include "devserver/static_file.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/text.h"
#include "system/calendar_time.h"

namespace brivane {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, as strict as strconv.ParseInt: no other characters.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// More ranges than this in one request get the whole file.
constexpr std::size_t kMaxRanges = 16;

struct Range {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class RangeError { None, Invalid, NoOverlap };

// A Range header against a body of size bytes; an empty header gives no ranges.
RangeError parseRanges(std::string_view header, std::int64_t size, std::vector<Range>& ranges) {
  if (header.empty()) return RangeError::None;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::Invalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (;;) {
    std::size_t comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = trim(item.substr(0, dash));
      std::string_view last = trim(item.substr(dash + 1));
      Range r;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (last.empty() || last[0] == '-') return RangeError::Invalid;
        auto n = parseInt(last);
        if (!n || *n < 0) return RangeError::Invalid;
        std::int64_t count = *n > size ? size : *n;
        if (count == 0) {
          // "-0", or any suffix of an empty file: no byte to send, like a start past the end.
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        r.start = size - count;
        r.length = count;
      } else {
        auto start = parseInt(first);
        if (!start || *start < 0) return RangeError::Invalid;
        if (*start >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        r.start = *start;
        if (last.empty()) {
          r.length = size - r.start;
        } else {
          auto end = parseInt(last);
          if (!end || r.start > *end) return RangeError::Invalid;
          std::int64_t stop = *end >= size ? size - 1 : *end;
          r.length = stop - r.start + 1;
        }
      }
      ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

std::string contentRange(const Range& r, std::int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

enum class Cond { None, True, False };

// An entity tag at the start of s ("x" or W/"x"); empty when there is none. rest gets what follows.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) s.remove_prefix(1);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Files are served without entity tags, so no listed tag ever matches; only "*" does. A list
// holding "*" gives on_star; any other well-formed list gives otherwise.
Cond checkTagList(std::string_view list, Cond on_star, Cond otherwise) {
  if (list.empty()) return Cond::None;
  for (;;) {
    list = trim(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return on_star;
    std::string_view rest;
    if (scanETag(list, rest).empty()) break;
    list = rest;
  }
  return otherwise;
}

Cond checkIfMatch(std::string_view im) { return checkTagList(im, Cond::True, Cond::False); }
Cond checkIfNoneMatch(std::string_view inm) { return checkTagList(inm, Cond::False, Cond::True); }

bool isZeroTime(FileTime t) { return t.seconds == 0 && t.nanoseconds == 0; }
bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Cond checkIfUnmodifiedSince(std::string_view ius, FileTime modified) {
  if (ius.empty() || isZeroTime(modified)) return Cond::None;
  auto t = ParseHttpTime(ius);
  if (!t) return Cond::None;
  return modified.seconds <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(std::string_view method, std::string_view ims, FileTime modified) {
  if (!isGetOrHead(method) || ims.empty() || isZeroTime(modified)) return Cond::None;
  auto t = ParseHttpTime(ims);
  if (!t) return Cond::None;
  return modified.seconds <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(std::string_view method, std::string_view ir, FileTime modified) {
  if (!isGetOrHead(method) || ir.empty()) return Cond::None;
  std::string_view rest;
  if (!scanETag(ir, rest).empty()) return Cond::False;
  if (isZeroTime(modified)) return Cond::False;
  auto t = ParseHttpTime(ir);
  return t && *t == modified.seconds ? Cond::True : Cond::False;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

// Reads a date form piece by piece; any mismatch leaves ok false.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  void Literal(std::string_view text) {
    if (ok && s_.starts_with(text)) {
      s_.remove_prefix(text.size());
    } else {
      ok = false;
    }
  }
  // Exactly n digits.
  int Digits(std::size_t n) {
    if (!ok || s_.size() < n) return fail();
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return fail();
      value = value * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return value;
  }
  // One or two digits.
  int ShortNumber() {
    if (!ok || s_.empty() || s_[0] < '0' || s_[0] > '9') return fail();
    std::size_t n = s_.size() > 1 && s_[1] >= '0' && s_[1] <= '9' ? 2 : 1;
    return Digits(n);
  }
  // A day name, abbreviated or in full; its value is not checked against the date.
  void DayName(bool full) {
    for (const char* day : kDays) {
      std::string_view name = full ? std::string_view(day) : std::string_view(day, 3);
      if (ok && s_.size() >= name.size() && EqualsIgnoringAsciiCase(s_.substr(0, name.size()), name)) {
        s_.remove_prefix(name.size());
        return;
      }
    }
    ok = false;
  }
  unsigned Month() {
    for (unsigned i = 0; i < kMonths.size(); ++i) {
      if (ok && s_.size() >= 3 && EqualsIgnoringAsciiCase(s_.substr(0, 3), kMonths[i])) {
        s_.remove_prefix(3);
        return i + 1;
      }
    }
    ok = false;
    return 1;
  }
  // A zone abbreviation; every one counts as UTC here.
  void Zone() {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (!ok || !(n == 3 || (n == 4 && s_[3] == 'T'))) {
      ok = false;
      return;
    }
    s_.remove_prefix(n);
  }
  void Space() {
    if (ok && !s_.empty() && s_[0] == ' ') s_.remove_prefix(1);
  }
  bool AtEnd() const { return ok && s_.empty(); }

  bool ok = true;

 private:
  int fail() {
    ok = false;
    return 0;
  }
  std::string_view s_;
};

std::optional<std::int64_t> toSeconds(std::int64_t year, unsigned month, int day, int hour, int minute,
                                      int second) {
  if (day < 1 || static_cast<unsigned>(day) > daysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  return daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
}

// Preconditions, in the order RFC 7232 section 6 gives; true when they decide the answer
// (412 or 304) and plan holds it.
bool planPreconditions(std::string_view method, const HeaderLookup& header, FileTime modified, FilePlan& plan) {
  Cond cond = checkIfMatch(header("If-Match"));
  if (cond == Cond::None) cond = checkIfUnmodifiedSince(header("If-Unmodified-Since"), modified);
  if (cond == Cond::False) {
    plan.kind = FilePlan::Kind::PreconditionFailed;
    plan.status = 412;
    return true;
  }
  Cond none_match = checkIfNoneMatch(header("If-None-Match"));
  bool not_modified =
      none_match == Cond::False ||
      (none_match == Cond::None && checkIfModifiedSince(method, header("If-Modified-Since"), modified) == Cond::False);
  if (!not_modified) return false;
  if (none_match == Cond::False && !isGetOrHead(method)) {
    plan.kind = FilePlan::Kind::PreconditionFailed;
    plan.status = 412;
  } else {
    plan.kind = FilePlan::Kind::NotModified;
    plan.status = 304;
  }
  return true;
}

// The ranges to send (none: the whole file); false when the request's ranges get a 416, which
// plan then holds.
bool selectRanges(std::string_view method, const HeaderLookup& header, std::int64_t size, FileTime modified,
                  std::vector<Range>& ranges, FilePlan& plan) {
  std::string range_header = header("Range");
  if (!range_header.empty() && checkIfRange(method, header("If-Range"), modified) == Cond::False) {
    range_header.clear();
  }
  switch (parseRanges(range_header, size, ranges)) {
    case RangeError::None:
      break;
    case RangeError::NoOverlap:
      // Some clients ask for a range on every request; an empty file is then sent whole.
      if (size == 0) break;
      plan.kind = FilePlan::Kind::RangeNotSatisfiable;
      plan.status = 416;
      plan.content_range = "bytes */" + std::to_string(size);
      plan.error = "invalid range: failed to overlap";
      return false;
    case RangeError::Invalid:
      plan.kind = FilePlan::Kind::RangeNotSatisfiable;
      plan.status = 416;
      plan.error = "invalid range";
      return false;
  }
  // Too many ranges, or ranges adding up to more than the file, are ignored: a broken or hostile
  // client, whose answer would otherwise cost far more than the file itself. The sum is counted
  // down from the size, as it could pass the 64-bit limit for a file near it.
  if (ranges.size() > kMaxRanges) ranges.clear();
  std::int64_t left = size;
  for (const Range& r : ranges) {
    if (r.length > left) {
      ranges.clear();
      break;
    }
    left -= r.length;
  }
  return true;
}

// The body: the whole file, one range, or several as a multipart body.
void planBody(std::vector<Range>& ranges, std::int64_t size, std::string_view content_type,
              std::string_view boundary, FilePlan& plan) {
  // Several ranges: the multipart body, unless its framing would take its length past the 64-bit
  // limit (a file near it); that is a range set larger than the file too.
  std::vector<BodyPart> parts;
  std::int64_t multipart_length = 0;
  if (ranges.size() > 1) {
    std::uint64_t framing_length = 0;
    std::int64_t ranges_length = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::string framing = (i == 0 ? "--" : "\r\n--") + std::string(boundary) + "\r\n" +
                            "Content-Range: " + contentRange(ranges[i], size) + "\r\n" +
                            "Content-Type: " + std::string(content_type) + "\r\n\r\n";
      framing_length += framing.size();
      ranges_length += ranges[i].length;
      parts.push_back({std::move(framing), ranges[i].start, ranges[i].length});
    }
    std::string closing = "\r\n--" + std::string(boundary) + "--\r\n";
    framing_length += closing.size();
    parts.push_back({std::move(closing), 0, 0});
    if (framing_length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - ranges_length)) {
      ranges.clear();
    } else {
      multipart_length = ranges_length + static_cast<std::int64_t>(framing_length);
    }
  }

  if (ranges.empty()) {
    if (size > 0) plan.body.push_back({"", 0, size});
    plan.content_length = size;
  } else if (ranges.size() == 1) {
    plan.status = 206;
    plan.content_range = contentRange(ranges[0], size);
    plan.body.push_back({"", ranges[0].start, ranges[0].length});
    plan.content_length = ranges[0].length;
  } else {
    plan.status = 206;
    plan.content_type = "multipart/byteranges; boundary=" + std::string(boundary);
    plan.body = std::move(parts);
    plan.content_length = multipart_length;
  }
}

}  // namespace

std::string FormatHttpTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm utc = UtcTimeOf(t);
  char text[64];
  std::snprintf(text, sizeof text, "%.3s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::optional<std::int64_t> ParseHttpTime(std::string_view text) {
  // Each form as a layout: text in braces is a field, anything else is matched as it stands.
  static constexpr std::string_view kForms[] = {
      "{wday}, {dd} {mon} {yyyy} {h}:{mm}:{ss} GMT",   // Mon, 02 Jan 2006 15:04:05 GMT
      "{weekday}, {dd}-{mon}-{yy} {h}:{mm}:{ss} {zone}",  // Monday, 02-Jan-06 15:04:05 MST
      "{wday} {mon} {_d} {h}:{mm}:{ss} {yyyy}",        // Mon Jan _2 15:04:05 2006
  };
  for (std::string_view layout : kForms) {
    DateReader r(text);
    std::int64_t year = 0;
    unsigned month = 1;
    int day = 0, hour = 0, minute = 0, second = 0;
    while (!layout.empty() && r.ok) {
      if (layout.front() != '{') {
        r.Literal(layout.substr(0, 1));
        layout.remove_prefix(1);
        continue;
      }
      const auto close = layout.find('}');
      const std::string_view field = layout.substr(1, close - 1);
      layout.remove_prefix(close + 1);
      if (field == "wday") r.DayName(false);
      else if (field == "weekday") r.DayName(true);
      else if (field == "dd") day = r.Digits(2);
      else if (field == "_d") {  // a day of one digit is padded with a space
        r.Space();
        day = r.ShortNumber();
      } else if (field == "mon") month = r.Month();
      else if (field == "yyyy") year = r.Digits(4);
      else if (field == "yy") {
        const int short_year = r.Digits(2);
        year = short_year >= 69 ? 1900 + short_year : 2000 + short_year;
      } else if (field == "h") hour = r.ShortNumber();
      else if (field == "mm") minute = r.Digits(2);
      else if (field == "ss") second = r.Digits(2);
      else if (field == "zone") r.Zone();
    }
    if (r.AtEnd()) return toSeconds(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

FilePlan PlanFileAnswer(std::string_view method, const HeaderLookup& header, std::int64_t size,
                        FileTime modified, std::string_view content_type, std::string_view boundary) {
  FilePlan plan;
  if (!isZeroTime(modified)) plan.last_modified = FormatHttpTime(modified.seconds);
  if (planPreconditions(method, header, modified, plan)) return plan;
  std::vector<Range> ranges;
  if (!selectRanges(method, header, size, modified, ranges, plan)) return plan;
  planBody(ranges, size, content_type, boundary, plan);
  return plan;
}

}  // namespace brivane
