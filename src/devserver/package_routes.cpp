#include "devserver/package_routes.h"

#include <cerrno>
#include <cstdio>

#include "base/random.h"
#include "base/text.h"
#include "base/url.h"

namespace brivane {
namespace http = boost::beast::http;

void SetDefaultHeader(http::fields& h, const std::string& filename) {
  h.set("Expires", "0");
  h.set("Connection", "Keep-Alive");
  bool zip = filename.size() >= 4 && filename.compare(filename.size() - 4, 4, ".zip") == 0;
  h.set(http::field::content_type, zip ? "application/zip" : "application/json");
  h.set(http::field::cache_control, "must-revalidate, no-transform");
  h.set("Content-Disposition", "attachment; filename=" + filename);
}

namespace {

// Turns the answer into a plain-text error; headers that describe the file or its caching no
// longer apply.
void makeError(PlannedAnswer& answer, unsigned status, std::string_view text) {
  for (auto name : {http::field::cache_control, http::field::content_encoding, http::field::etag,
                    http::field::last_modified, http::field::accept_ranges}) {
    answer.headers.erase(name);
  }
  answer.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.headers.set("X-Content-Type-Options", "nosniff");
  answer.status = status;
  answer.text = std::string(text) + "\n";
  answer.file.reset();
  answer.parts.clear();
  answer.content_length = static_cast<std::int64_t>(answer.text.size());
}

void makeOpenError(PlannedAnswer& answer, int code) {
  if (code == ENOENT || code == ENOTDIR) {
    makeError(answer, 404, "404 page not found");
  } else if (code == EACCES || code == EPERM) {
    makeError(answer, 403, "403 Forbidden");
  } else {
    makeError(answer, 500, "500 Internal Server Error");
  }
}

// Random, so that it cannot occur in the file's bytes by design.
std::string newBoundary() {
  char text[17];
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(RandomNumber()));
    out += text;
  }
  return out;
}

// The file at path, opened afresh for this request. Opening does not wait (a FIFO without a
// writer would block), and only a regular file is served: a FIFO, device or directory at the
// name is not a package. A symbolic link to a regular file is followed, so that a build's
// output can be linked in.
void planFile(PlannedAnswer& answer, std::string_view method, const HeaderLookup& header, const std::string& path) {
  auto opened = OpenRegularFileForReading(path);
  if (!opened && opened.error().code == 0) return makeError(answer, 404, "404 page not found");
  if (!opened) return makeOpenError(answer, opened.error().code);
  std::shared_ptr<FileForReading> file = *opened;

  std::string content_type(answer.headers[http::field::content_type]);
  FilePlan plan = PlanFileAnswer(method, header, file->size, {file->modified_seconds, file->modified_nanoseconds},
                                 content_type, newBoundary());
  if (!plan.last_modified.empty()) answer.headers.set(http::field::last_modified, plan.last_modified);
  answer.status = static_cast<unsigned>(plan.status);
  switch (plan.kind) {
    case FilePlan::Kind::NotModified:
      answer.headers.erase(http::field::content_type);
      answer.headers.erase(http::field::content_encoding);
      answer.send_body = false;
      return;
    case FilePlan::Kind::PreconditionFailed:
      answer.send_body = false;
      return;
    case FilePlan::Kind::RangeNotSatisfiable:
      makeError(answer, static_cast<unsigned>(plan.status), plan.error);
      if (!plan.content_range.empty()) answer.headers.set(http::field::content_range, plan.content_range);
      return;
    case FilePlan::Kind::Content:
      break;
  }
  if (!plan.content_type.empty()) answer.headers.set(http::field::content_type, plan.content_type);
  if (!plan.content_range.empty()) answer.headers.set(http::field::content_range, plan.content_range);
  answer.headers.set(http::field::accept_ranges, "bytes");
  answer.content_length = plan.content_length;
  if (plan.content_length > 0) {
    answer.file = std::move(file);
    answer.parts = std::move(plan.body);
  }
}

}  // namespace

PlannedAnswer ErrorAnswer(unsigned status, std::string_view text) {
  PlannedAnswer answer;
  makeError(answer, status, text);
  return answer;
}

PlannedAnswer PlanAnswer(const std::vector<Route>& routes, std::string_view method, std::string_view target,
                         const HeaderLookup& header) {
  PlannedAnswer answer;
  auto url = ParseUrl(target);
  if (!url || target.empty() || target.front() != '/') {
    makeError(answer, 400, "400 Bad Request");
  } else {
    const Route* route = nullptr;
    for (const Route& r : routes) {
      if (url->path == r.path) route = &r;
    }
    if (route == nullptr) {
      makeError(answer, 404, "404 page not found");
    } else {
      // The target is printed as received, with anything that could steer the terminal escaped.
      if (route->log_request) answer.log_line = "Plugin file request: " + EscapeText(target) + "\n";
      SetDefaultHeader(answer.headers, route->filename);
      planFile(answer, method, header, "./" + route->filename);
    }
  }
  if (method == "HEAD") answer.send_body = false;
  if (answer.status == 304) {
    answer.headers.erase(http::field::content_length);
  } else {
    answer.headers.set(http::field::content_length, std::to_string(answer.content_length));
  }
  return answer;
}

}  // namespace brivane
