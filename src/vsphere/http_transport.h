#pragma once
// One HTTP(S) connection owner on libcurl: TLS verified against the run's trust store, the
// proxy named by the environment, a cookie store that lives as long as the transport, and the
// run context's cancellation. Sibling transports share the trust store, TLS sessions (so new
// connections resume TLS) and name lookups.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tls/trust_store.h"
#include "vsphere/client.h"

namespace brivane {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct TransferOptions {
  std::chrono::milliseconds limit{0};  // the whole request, answer included; zero: no limit
  std::string user_agent;
  // Redirects followed, to https only. Zero: none; a redirect answer comes back as it is.
  // A request that follows redirects goes without the transport's cookies and without basic
  // authentication: no credential may reach whatever host the redirect names.
  int max_redirects = 0;
  std::optional<BasicAuth> basic_auth;
  // Answers are read into memory: past either bound the transfer stops with an error.
  std::size_t max_body = kMiB;
  std::size_t max_header = kMiB;
  // The answer's first max_body bytes are enough: past them the transfer ends without an error.
  bool first_bytes_only = false;
  // Not empty: the server is trusted by the SHA-1 thumbprint of its certificate alone (upper-case
  // hex pairs joined by ":"), whatever signed it and whatever names it holds, as vCenter trusts a
  // package server. Use a transport of its own: TLS sessions are not resumed across trust rules.
  std::string pinned_sha1 = {};
};

class HttpTransport {
 public:
  // trust: the certificate authorities every connection verifies against; null: the system's.
  explicit HttpTransport(std::shared_ptr<const TrustStore> trust);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // A new transport with this one's trust store, TLS session cache and name cache, and a copy
  // of its cookies.
  std::unique_ptr<HttpTransport> Sibling() const;

  // Sends the request and reads the whole answer, whatever its status. A failure before an
  // answer (name, connection, TLS, time limit, redirects, cancellation, an answer past its
  // bounds) is an error. Calls are made one at a time.
  Result<HttpResponse> Send(const Context& ctx, const HttpRequest& request, const TransferOptions& options);

  // The cookies held, as cookie-file lines, and adding such lines (a copy into another transport).
  std::vector<std::string> Cookies() const;
  void AddCookies(const std::vector<std::string>& lines);

 private:
  struct Shared;
  struct Handle;
  static std::shared_ptr<Shared> NewShared(std::shared_ptr<const TrustStore> trust);
  explicit HttpTransport(std::shared_ptr<Shared> shared);
  std::unique_ptr<Handle> handle_;
};

// For a redirect answer (3xx), why it is not followed, naming the status and the target's host
// only: "redirect refused: 307 Temporary Redirect to evil.example". Empty for other answers.
std::string RedirectRefusal(const std::string& request_url, const HttpResponse& answer);

// The error of a failed transfer, in the form `<Method> "<url>": <what happened>`, e.g.
// Post "https://vc.example.com/sdk": Operation timed out after 5000 milliseconds ...
// `code` is a CURLcode; `detail` libcurl's error buffer (may be empty); `received` whether
// any byte of an answer arrived. A connection that ended before any answer byte is marked
// kEndOfInput.
Error TransferError(const std::string& method, const std::string& url, int code, const std::string& detail,
                    bool received);

}  // namespace brivane
