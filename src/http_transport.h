#pragma once
// One HTTP(S) connection owner on libcurl: TLS verified against the system trust store, the
// proxy named by the environment, a cookie store that lives as long as the transport, and the
// run context's cancellation.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "error.h"
#include "vcenter.h"

namespace brivane {

// Where trusted certificate authorities come from. Empty fields keep the system defaults;
// SSL_CERT_FILE and SSL_CERT_DIR override them as they do for OpenSSL itself.
struct TlsTrust {
  std::string ca_file;
  std::string ca_path;

  static TlsTrust FromEnvironment();
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct TransferOptions {
  std::chrono::milliseconds limit{0};  // the whole request, answer included; zero: no limit
  std::string user_agent;
  int max_redirects = 10;
  std::optional<BasicAuth> basic_auth;
};

class HttpTransport {
 public:
  explicit HttpTransport(TlsTrust trust);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request and reads the whole answer, whatever its status. A failure before an
  // answer (name, connection, TLS, time limit, redirects, cancellation) is an error.
  // Calls are made one at a time.
  Result<HttpResponse> Send(const Context& ctx, const HttpRequest& request, const TransferOptions& options);

  // The cookies held, as cookie-file lines, and adding such lines (a copy into another transport).
  std::vector<std::string> Cookies() const;
  void AddCookies(const std::vector<std::string>& lines);

  const TlsTrust& Trust() const { return trust_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  TlsTrust trust_;
};

// The URL as it may be shown: without user name and password.
std::string RedactUrl(const std::string& url);

// The error of a failed transfer, in the form `<Method> "<url>": <what happened>`, e.g.
// Post "https://vc.example.com/sdk": Operation timed out after 5000 milliseconds ...
// `code` is a CURLcode; `detail` libcurl's error buffer (may be empty); `received` whether
// any byte of an answer arrived. A connection that ended before any answer byte is marked
// end_of_input.
Error TransferError(const std::string& method, const std::string& url, int code, const std::string& detail,
                    bool received);

}  // namespace brivane
