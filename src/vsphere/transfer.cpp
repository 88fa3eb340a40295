#include "vsphere/transfer.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace brivane {
namespace {

// A reason phrase is a few words ("Not Found"); a longer one is cut to this many characters.
constexpr std::size_t kStatusTextLimit = 100;

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

size_t OnAnswerHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->header_bytes += line.size();
  if (t->header_bytes > t->max_header) {
    t->header_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->response.body.clear();
    auto blank = line.find(' ');
    // The status text is the rest of the status line: code, blank, reason phrase. The peer's
    // phrase reaches console lines, a poll's on every try: its control characters are escaped
    // and its length bounded here, once for all.
    t->response.status_text =
        blank == std::string_view::npos ? "" : AnswerExcerpt(line.substr(blank + 1), kStatusTextLimit);
    t->status = std::atoi(t->response.status_text.c_str());
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(trimHeaderSpace(line.substr(0, colon))), value(trimHeaderSpace(line.substr(colon + 1)));
  // A declared length past the bound fails at once instead of after reading that much.
  if (!t->nobody && !t->first_bytes_only && t->status >= 200 && (t->status < 300 || t->status >= 400) &&
      EqualsIgnoringAsciiCase(name, "Content-Length")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (end != value.c_str() && n > t->max_body) {
      t->body_too_large = true;
      return 0;
    }
  }
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return size * count;
}

size_t OnAnswerBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * count > t->max_body - t->response.body.size()) {
    if (t->first_bytes_only) {
      t->response.body.append(data, t->max_body - t->response.body.size());
      t->cut = true;
    } else {
      t->body_too_large = true;
    }
    return 0;
  }
  t->response.body.append(data, size * count);
  return size * count;
}

int OnTransferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

std::optional<long long> DeclaredLength(const Headers& headers) {
  std::optional<long long> length;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, "Transfer-Encoding") && value.find("chunked") != std::string::npos) return {};
    if (EqualsIgnoringAsciiCase(key, "Content-Length")) {
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && n >= 0) length = n;
    }
  }
  return length;
}

}  // namespace brivane
