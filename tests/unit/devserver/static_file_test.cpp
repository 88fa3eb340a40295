#include "devserver/static_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace brivane {
namespace {

using Kind = FilePlan::Kind;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kModified = 1700000000;
const char* const kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

FilePlan plan(const std::map<std::string, std::string>& headers, std::int64_t size = 100,
              std::string_view method = "GET", FileTime modified = {kModified, 500}) {
  auto lookup = [&](std::string_view name) {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  };
  return PlanFileAnswer(method, lookup, size, modified, "application/zip", "BOUNDARY");
}

TEST(HttpTime, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHttpTime(kModified), kModifiedText);
  EXPECT_EQ(FormatHttpTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {kModifiedText, kModified},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", kModified},
      {"Tue Nov 14 22:13:20 2023", kModified},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Tue, 29 Feb 2001 00:00:00 GMT", std::nullopt},  // no such day
      {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 UTC", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 GMT trailing", std::nullopt},
      {"2023-11-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpTime(c.text), c.seconds) << c.text;
}

TEST(PlanFileAnswer, WholeFileWithoutConditions) {
  FilePlan p = plan({});
  EXPECT_EQ(p.kind, Kind::Content);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.last_modified, kModifiedText);
  EXPECT_EQ(p.content_length, 100);
  ASSERT_EQ(p.body.size(), 1u);
  EXPECT_EQ(p.body[0].offset, 0);
  EXPECT_EQ(p.body[0].length, 100);

  EXPECT_TRUE(plan({}, 0).body.empty()) << "an empty file has nothing to read";
  EXPECT_EQ(plan({}, 100, "GET", {0, 0}).last_modified, "") << "the epoch means unknown";
}

TEST(PlanFileAnswer, ConditionalRequests) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    const char* method;
    int status;
  } cases[] = {
      {"not modified since", {{"If-Modified-Since", kModifiedText}}, "GET", 304},
      {"HEAD not modified since", {{"If-Modified-Since", kModifiedText}}, "HEAD", 304},
      {"modified one second later", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 200},
      {"unparsable date is ignored", {{"If-Modified-Since", "yesterday"}}, "GET", 200},
      {"If-None-Match * wins", {{"If-None-Match", "*"}, {"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, "GET", 304},
      {"an unknown tag disables If-Modified-Since", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModifiedText}}, "GET", 200},
      {"If-Match with a tag fails", {{"If-Match", "\"abc\""}}, "GET", 412},
      {"If-Match * passes", {{"If-Match", "*"}}, "GET", 200},
      {"unmodified since", {{"If-Unmodified-Since", kModifiedText}}, "GET", 200},
      {"modified after", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, "GET", 412},
  };
  for (const auto& c : cases) {
    FilePlan p = plan(c.headers, 100, c.method);
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(p.last_modified, kModifiedText) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(p.body.empty()) << c.name;
    }
  }
}

TEST(PlanFileAnswer, SingleRanges) {
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    const char* content_range;
    std::int64_t offset, length;
  } cases[] = {
      {{{"Range", "bytes=10-19"}}, 206, "bytes 10-19/100", 10, 10},
      {{{"Range", "bytes=90-"}}, 206, "bytes 90-99/100", 90, 10},
      {{{"Range", "bytes=-5"}}, 206, "bytes 95-99/100", 95, 5},
      {{{"Range", "bytes=-500"}}, 206, "bytes 0-99/100", 0, 100},
      {{{"Range", "bytes=50-1000"}}, 206, "bytes 50-99/100", 50, 50},
      {{{"Range", "bytes= 1 - 2 ,"}}, 206, "bytes 1-2/100", 1, 2},
      {{{"Range", "bytes=200-300, 10-19"}}, 206, "bytes 10-19/100", 10, 10},
      // If-Range with the file's date keeps the range; another date sends the whole file.
      {{{"Range", "bytes=10-19"}, {"If-Range", kModifiedText}}, 206, "bytes 10-19/100", 10, 10},
      {{{"Range", "bytes=10-19"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "", 0, 100},
      {{{"Range", "bytes=10-19"}, {"If-Range", "\"tag\""}}, 200, "", 0, 100},
      // Ranges adding up to more than the file are ignored.
      {{{"Range", "bytes=0-99,0-99"}}, 200, "", 0, 100},
      // An empty suffix is unsatisfiable on its own, but does not spoil the others.
      {{{"Range", "bytes=-0,10-19"}}, 206, "bytes 10-19/100", 10, 10},
      {{{"Range", "bytes=10-19,-0"}}, 206, "bytes 10-19/100", 10, 10},
  };
  for (const auto& c : cases) {
    std::string name = c.headers.begin()->second;
    FilePlan p = plan(c.headers);
    EXPECT_EQ(p.kind, Kind::Content) << name;
    EXPECT_EQ(p.status, c.status) << name;
    EXPECT_EQ(p.content_range, c.content_range) << name;
    ASSERT_EQ(p.body.size(), 1u) << name;
    EXPECT_EQ(p.body[0].offset, c.offset) << name;
    EXPECT_EQ(p.body[0].length, c.length) << name;
    EXPECT_EQ(p.content_length, c.length) << name;
  }
}

TEST(PlanFileAnswer, UnsatisfiableRanges) {
  struct Case {
    const char* range;
    std::int64_t size;
    const char* content_range;
    const char* error;
  } cases[] = {
      {"bytes=100-", 100, "bytes */100", "invalid range: failed to overlap"},
      {"bytes=200-300,400-", 100, "bytes */100", "invalid range: failed to overlap"},
      // A suffix of no bytes has nothing to send.
      {"bytes=-0", 65, "bytes */65", "invalid range: failed to overlap"},
      {"bytes=-000", 65, "bytes */65", "invalid range: failed to overlap"},
      {"bytes=-0,65-", 65, "bytes */65", "invalid range: failed to overlap"},
      {"items=0-1", 100, "", "invalid range"},
      {"bytes=5", 100, "", "invalid range"},
      {"bytes=9-3", 100, "", "invalid range"},
      {"bytes=-", 100, "", "invalid range"},
      {"bytes=--5", 100, "", "invalid range"},
      {"bytes=x-5", 100, "", "invalid range"},
      {"bytes=99999999999999999999-", 100, "", "invalid range"},
  };
  for (const auto& c : cases) {
    FilePlan p = plan({{"Range", c.range}}, c.size);
    EXPECT_EQ(p.kind, Kind::RangeNotSatisfiable) << c.range;
    EXPECT_EQ(p.status, 416) << c.range;
    EXPECT_EQ(p.content_range, c.content_range) << c.range;
    EXPECT_EQ(p.error, c.error) << c.range;
  }
  // An empty file is sent whole instead, whatever range it is asked for.
  for (const char* range : {"bytes=0-", "bytes=-0", "bytes=-5", "bytes=0-0,-1"}) {
    FilePlan p = plan({{"Range", range}}, 0);
    EXPECT_EQ(p.kind, Kind::Content) << range;
    EXPECT_EQ(p.status, 200) << range;
    EXPECT_EQ(p.content_range, "") << range;
    EXPECT_EQ(p.content_length, 0) << range;
    EXPECT_TRUE(p.body.empty()) << range;
  }
}

// "bytes=" and the given ranges joined by commas.
std::string rangeHeader(const std::vector<std::string>& ranges) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) header += (i ? "," : "") + ranges[i];
  return header;
}

// count one-byte ranges, every other byte from the start.
std::vector<std::string> oneByteRanges(int count) {
  std::vector<std::string> ranges;
  for (int i = 0; i < count; ++i) ranges.push_back(std::to_string(2 * i) + "-" + std::to_string(2 * i));
  return ranges;
}

TEST(PlanFileAnswer, TooManyOrOverlappingRangesGetTheWholeFile) {
  std::vector<std::string> sixteen = oneByteRanges(16);
  std::vector<std::string> sixteen_and_past_the_end = sixteen;
  sixteen_and_past_the_end.insert(sixteen_and_past_the_end.end(), {"6000-", "7000-7001", "-0"});
  struct Case {
    const char* name;
    std::string range;
    std::int64_t size;
    int status;
    std::size_t parts;  // of a multipart answer (its ranges and the closing line)
  } cases[] = {
      {"16 ranges", rangeHeader(sixteen), 6000, 206, 17},
      {"17 ranges", rangeHeader(oneByteRanges(17)), 6000, 200, 1},
      {"1,500 copies of the whole file", rangeHeader(std::vector<std::string>(1500, "0-")), 6000, 200, 1},
      {"1,500 copies of one byte", rangeHeader(std::vector<std::string>(1500, "0-0")), 6000, 200, 1},
      {"ranges past the end are not counted", rangeHeader(sixteen_and_past_the_end), 6000, 206, 17},
      {"two halves make the file", "bytes=0-2999,3000-", 6000, 206, 3},
      {"one byte shared is one too many", "bytes=0-3000,3000-", 6000, 200, 1},
      {"overlapping suffixes", "bytes=-4000,-4000", 6000, 200, 1},
  };
  for (const auto& c : cases) {
    FilePlan p = plan({{"Range", c.range}}, c.size);
    EXPECT_EQ(p.kind, Kind::Content) << c.name;
    EXPECT_EQ(p.status, c.status) << c.name;
    ASSERT_EQ(p.body.size(), c.parts) << c.name;
    if (c.status == 200) {
      // As if no range had been asked for.
      EXPECT_EQ(p.content_range, "") << c.name;
      EXPECT_EQ(p.content_type, "") << c.name;
      EXPECT_EQ(p.body[0].offset, 0) << c.name;
      EXPECT_EQ(p.body[0].length, c.size) << c.name;
      EXPECT_EQ(p.content_length, c.size) << c.name;
    }
  }
  // A malformed range still gets its 416, however many good ones come with it.
  std::vector<std::string> with_bad = oneByteRanges(20);
  with_bad.push_back("9-3");
  FilePlan p = plan({{"Range", rangeHeader(with_bad)}}, 6000);
  EXPECT_EQ(p.status, 416);
  EXPECT_EQ(p.error, "invalid range");
}

TEST(PlanFileAnswer, SeveralRangesGoAsMultipart) {
  FilePlan p = plan({{"Range", "bytes=0-1,10-12"}});
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.content_type, "multipart/byteranges; boundary=BOUNDARY");
  ASSERT_EQ(p.body.size(), 3u);
  EXPECT_EQ(p.body[0].text,
            "--BOUNDARY\r\nContent-Range: bytes 0-1/100\r\nContent-Type: application/zip\r\n\r\n");
  EXPECT_EQ(p.body[0].offset, 0);
  EXPECT_EQ(p.body[0].length, 2);
  EXPECT_EQ(p.body[1].text,
            "\r\n--BOUNDARY\r\nContent-Range: bytes 10-12/100\r\nContent-Type: application/zip\r\n\r\n");
  EXPECT_EQ(p.body[1].offset, 10);
  EXPECT_EQ(p.body[1].length, 3);
  EXPECT_EQ(p.body[2].text, "\r\n--BOUNDARY--\r\n");
  EXPECT_EQ(p.body[2].length, 0);
  std::int64_t total = 0;
  for (const auto& part : p.body) total += static_cast<std::int64_t>(part.text.size()) + part.length;
  EXPECT_EQ(p.content_length, total);
}

TEST(PlanFileAnswer, RangesOfAFileNearTheLimitDoNotOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The lengths add up past the 64-bit limit: more than the file, so it goes whole.
  FilePlan p = plan({{"Range", "bytes=9223372036854775806-,-9223372036854775807"}}, kMax);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.content_length, kMax);
  ASSERT_EQ(p.body.size(), 1u);
  EXPECT_EQ(p.body[0].length, kMax);
  // The whole file in two ranges fits, but not with the multipart framing around it.
  p = plan({{"Range", "bytes=0-0,1-"}}, kMax);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.content_type, "");
  EXPECT_EQ(p.content_length, kMax);
  // Room left for the framing: multipart as usual.
  p = plan({{"Range", "bytes=0-0,1-"}}, kMax - 1000);
  EXPECT_EQ(p.status, 206);
  ASSERT_EQ(p.body.size(), 3u);
  std::int64_t text = 0;
  for (const auto& part : p.body) text += static_cast<std::int64_t>(part.text.size());
  EXPECT_EQ(p.content_length, kMax - 1000 + text);
}

}  // namespace
}  // namespace brivane
