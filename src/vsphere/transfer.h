#pragma once
// What one transfer of the HTTP transport collects, and the libcurl callbacks that fill it: the
// answer's status line, headers and body within their bounds, and the run's cancellation.
#include <curl/curl.h>

#include <cstddef>
#include <optional>

#include "base/context.h"
#include "vsphere/client.h"

namespace brivane {

// What one transfer collects; the header block and the body are restarted at every status
// line, so after redirects and interim answers they hold the final answer's.
struct Transfer {
  const Context* ctx = nullptr;
  HttpResponse response;
  std::size_t header_bytes = 0;
  std::size_t max_body = 0;
  std::size_t max_header = 0;
  bool nobody = false;  // HEAD: a declared length comes without a body
  int status = 0;       // of the answer being read
  bool body_too_large = false;
  bool header_too_large = false;
  bool first_bytes_only = false;  // past max_body the transfer stops, with what it has
  bool cut = false;               // it did
};

// libcurl's header, body and progress callbacks; user is the Transfer.
size_t OnAnswerHeader(char* data, size_t size, size_t count, void* user);
size_t OnAnswerBody(char* data, size_t size, size_t count, void* user);
int OnTransferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// The Content-Length of an answer that is not chunked; none when it declares none.
std::optional<long long> DeclaredLength(const Headers& headers);

}  // namespace brivane
