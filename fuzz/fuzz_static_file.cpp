// The package server's answer planning: Range, If-Range and the other conditional headers, and
// the HTTP date reader. The input is text: a first line "METHOD SIZE MTIME", then header lines
// "Name: value".
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devserver/static_file.h"
#include "fuzz_check.h"

namespace {

using namespace brivane;

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::int64_t Number(std::string_view text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A date that reads must be written out again and read back as the same second.
void CheckHttpTime(std::string_view text) {
  auto seconds = ParseHttpTime(text);
  if (!seconds) return;
  const std::string formatted = FormatHttpTime(*seconds);
  auto again = ParseHttpTime(formatted);
  FUZZ_CHECK(again && *again == *seconds, std::string(text) + " -> " + formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size <= 64) CheckHttpTime(input);

  std::vector<std::string_view> lines;
  for (;;) {
    auto newline = input.find('\n');
    lines.push_back(input.substr(0, newline));
    if (newline == std::string_view::npos) break;
    input.remove_prefix(newline + 1);
  }
  // First line: method, file size, modification time (seconds).
  std::string_view first = lines[0];
  std::string_view method = first.substr(0, first.find(' '));
  first.remove_prefix(std::min(first.size(), method.size() + 1));
  std::string_view size_text = first.substr(0, first.find(' '));
  first.remove_prefix(std::min(first.size(), size_text.size() + 1));
  std::int64_t file_size = Number(size_text);
  if (file_size < 0) file_size = file_size == std::numeric_limits<std::int64_t>::min() ? 0 : -file_size;
  FileTime modified{Number(first), 0};

  std::vector<std::pair<std::string_view, std::string>> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(lines[i].substr(0, colon), std::string(value));
    CheckHttpTime(value);
  }
  HeaderLookup header = [&](std::string_view name) -> std::string {
    for (const auto& [n, v] : headers)
      if (SameName(n, name)) return v;
    return {};
  };

  const std::string_view boundary = "3d6b6a416f9b5";
  FilePlan plan = PlanFileAnswer(method, header, file_size, modified, "application/zip", boundary);
  const std::string where = std::string(reinterpret_cast<const char*>(data), size);
  switch (plan.kind) {
    case FilePlan::Kind::Content: {
      FUZZ_CHECK(plan.status == 200 || plan.status == 206, where);
      // Every stretch lies inside the file, and the length announced is what the body holds.
      std::int64_t total = 0;
      for (const BodyPart& part : plan.body) {
        FUZZ_CHECK(part.offset >= 0 && part.length >= 0, where);
        FUZZ_CHECK(part.offset <= file_size && part.length <= file_size - part.offset, where);
        total += static_cast<std::int64_t>(part.text.size()) + part.length;
      }
      FUZZ_CHECK(total == plan.content_length, where);
      if (plan.status == 200) FUZZ_CHECK(plan.content_length == file_size && plan.content_range.empty(), where);
      if (plan.status == 206 && plan.content_type.empty())
        FUZZ_CHECK(plan.body.size() == 1 && plan.content_range.starts_with("bytes "), where);
      if (plan.status == 206) {
        // The ranges sent (a multipart body ends with its closing line): each holds a byte at
        // least, there are 16 at most, and together they are no more than the file.
        const std::size_t ranges = plan.content_type.empty() ? plan.body.size() : plan.body.size() - 1;
        FUZZ_CHECK(ranges >= 1 && ranges <= 16, where);
        std::int64_t left = file_size;
        for (std::size_t i = 0; i < ranges; ++i) {
          FUZZ_CHECK(plan.body[i].length > 0 && plan.body[i].length <= left, where);
          left -= plan.body[i].length;
        }
      }
      break;
    }
    case FilePlan::Kind::NotModified:
      FUZZ_CHECK(plan.status == 304 && plan.body.empty(), where);
      break;
    case FilePlan::Kind::PreconditionFailed:
      FUZZ_CHECK(plan.status == 412 && plan.body.empty(), where);
      break;
    case FilePlan::Kind::RangeNotSatisfiable:
      FUZZ_CHECK(plan.status == 416 && plan.body.empty() && !plan.error.empty(), where);
      break;
  }
  return 0;
}
