#pragma once
// What the development package server answers to one request, decided before a byte is sent:
// the route's file from the working directory with the download headers vCenter expects, or a
// plain-text error answer. The sending belongs to the server (https_package_server).
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/static_file.h"
#include "system/files.h"

namespace brivane {

struct Route {
  std::string path;      // matched exactly against the request's decoded path
  std::string filename;  // served from the working directory
  bool log_request;      // print "Plugin file request: <target>"
};

// An open file, closed when the last answer that reads it is gone.
struct PlannedAnswer {
  unsigned status = 200;
  boost::beast::http::fields headers;  // all but Date and Connection, which go on when sent
  std::string text;                    // the body of an error answer
  std::shared_ptr<FileForReading> file;      // the body of a file answer: these parts of it
  std::vector<BodyPart> parts;
  std::int64_t content_length = 0;  // the body's size, also announced to HEAD
  bool send_body = true;            // false for HEAD, 304 and 412
  std::optional<std::string> log_line;
};

// The request as routing sees it; header gives a request header's first value, "" when absent.
PlannedAnswer PlanAnswer(const std::vector<Route>& routes, std::string_view method, std::string_view target,
                         const HeaderLookup& header);

// A plain-text error answer, such as "404 page not found".
PlannedAnswer ErrorAnswer(unsigned status, std::string_view text);

// The headers every download of filename carries, replacing earlier values.
void SetDefaultHeader(boost::beast::http::fields& h, const std::string& filename);

}  // namespace brivane
