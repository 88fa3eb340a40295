#include "vsphere/http_transport.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "tls/certificate_text.h"
#include "system/dial.h"
#include "base/text.h"
#include "base/url.h"

namespace brivane {
namespace {

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringAsciiCase(key, name)) return true;
  return false;
}

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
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
    // phrase reaches console lines: its control characters are escaped here, once for all.
    t->response.status_text =
        blank == std::string_view::npos ? "" : EscapeControlCharacters(trimHeaderSpace(line.substr(blank + 1)));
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

size_t onBody(char* data, size_t size, size_t count, void* user) {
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

std::optional<long long> declaredLength(const Headers& headers) {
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

std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  return {};
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" reads "Post", as in the errors of other vSphere tools.
std::string errorPrefix(const std::string& method, const std::string& url) {
  std::string op = method.empty() ? "Get" : method.substr(0, 1);
  for (std::size_t i = 1; i < method.size(); ++i)
    op += method[i] >= 'A' && method[i] <= 'Z' ? static_cast<char>(method[i] - 'A' + 'a') : method[i];
  return op + " \"" + RedactUrl(url) + "\": ";
}

std::string sizeText(std::size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Where a redirect answer points: its Location resolved against the URL that was asked.
struct RedirectTarget {
  std::string scheme;
  std::string host;  // host or host:port; never user information
};

std::optional<RedirectTarget> targetOf(const std::string& asked_url, const HttpResponse& answer) {
  std::string_view location = headerValue(answer.headers, "Location");
  if (location.empty()) return std::nullopt;
  auto asked = ParseUrl(asked_url);
  auto target = ParseUrl(location);
  RedirectTarget where;
  if (target && !target->host.empty()) {
    where.scheme = target->scheme.empty() && asked ? asked->scheme : target->scheme;
    where.host = target->host;
  } else if (target && !target->scheme.empty()) {
    where.scheme = target->scheme;  // "ftp:elsewhere": nothing that names a host
  } else if (asked) {
    where.scheme = asked->scheme;
    where.host = asked->host;
  }
  return where;
}

// What the verify callback saw: the certificate presented (the leaf, whatever depth failed: that
// is the one a user can recognise and look up) and the first failure.
struct TlsFailure {
  std::string reason;                          // OpenSSL's verify error; empty while none
  int code = 0;                                // its X509_V_ERR_* code
  std::string failed_not_after;                // the expiry date of the certificate that failed
  std::string subject, issuer, sha256, names;  // of the leaf, recorded even when it verifies
};

// A transport's TLS set-up: the trust store for every new connection, and what went wrong.
struct TlsSetup {
  std::shared_ptr<const TrustStore> trust;
  TlsFailure failure;  // of the transfer under way
  std::string pinned_sha1;  // of the transfer under way; empty: the trust store decides
};

int tlsFailureIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void recordLeaf(TlsFailure& seen, X509* leaf) {
  if (!leaf || !seen.sha256.empty()) return;
  seen.subject = CertificateNameText(X509_get_subject_name(leaf));
  seen.issuer = CertificateNameText(X509_get_issuer_name(leaf));
  seen.sha256 = FingerprintSHA256(CertificateDer(leaf));
  seen.names = CertificateHostNames(leaf);
}

// Keeps OpenSSL's verdict; records the leaf and the first failure for the error text.
int onVerify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl ? static_cast<TlsFailure*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsFailureIndex())) : nullptr;
  if (!seen) return ok;
  recordLeaf(*seen, X509_STORE_CTX_get0_cert(store));
  if (!ok && seen->reason.empty()) {
    seen->code = X509_STORE_CTX_get_error(store);
    seen->reason = X509_verify_cert_error_string(seen->code);
    if (X509* failed = X509_STORE_CTX_get_current_cert(store))
      seen->failed_not_after = CertificateTimeText(X509_get0_notAfter(failed));
  }
  return ok;
}

// A pinned transfer: the presented certificate passes when its SHA-1 is the pinned one, and
// nothing else is looked at.
int onPinnedVerify(X509_STORE_CTX* store, void* user) {
  auto* tls = static_cast<TlsSetup*>(user);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const std::string presented = leaf ? ThumbprintSHA1(CertificateDer(leaf)) : "";
  if (!presented.empty() && presented == tls->pinned_sha1) return 1;
  tls->failure.code = X509_V_ERR_CERT_REJECTED;
  tls->failure.reason = "its SHA-1 thumbprint " + (presented.empty() ? "(none)" : presented) +
                        " is not the pinned " + tls->pinned_sha1;
  recordLeaf(tls->failure, leaf);
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Every new connection verifies against the run's one trust store, installed here, instead of
// libcurl reading a CA bundle for each.
CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* tls = static_cast<TlsSetup*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!tls->pinned_sha1.empty()) {
    SSL_CTX_set_cert_verify_callback(ctx, onPinnedVerify, tls);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return CURLE_OK;
  }
  if (!tls->trust) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(ctx, tls->trust->Store());
  // libcurl's own default: a CA file may hold an intermediate, and trusting that is enough.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_ex_data(ctx, tlsFailureIndex(), &tls->failure);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
  return CURLE_OK;
}

// The URL the transfer was at, or the request's when that does not read.
std::optional<Url> dialedUrl(const std::string& request_url, const std::string& at_url) {
  auto url = ParseUrl(at_url);
  if (!url || url->host.empty()) url = ParseUrl(request_url);
  return url ? std::optional<Url>(*url) : std::nullopt;
}

// "host:port" of the URL the transfer was at, as the connection dialed it: the scheme's port
// when none is written, an IPv6 address in brackets.
std::string hostAndPort(const std::string& request_url, const std::string& at_url) {
  auto url = dialedUrl(request_url, at_url);
  return url ? url->DialAddress() : ":443";
}

std::string hostOf(const std::string& request_url, const std::string& at_url) {
  auto url = dialedUrl(request_url, at_url);
  return url ? url->Hostname() : "";
}

std::string certificateText(const TlsFailure& seen) {
  return "subject " + seen.subject + ", issuer " + seen.issuer + ", SHA-256 " + seen.sha256;
}

Error untrustedError(const std::string& method, const std::string& request_url, const std::string& at_url,
                     const TlsFailure& seen) {
  std::string why = seen.reason;
  // What helps: a CA file, except for an expired certificate, which must be renewed, and for a
  // certificate trusted by its thumbprint alone, where the server presents another one.
  std::string advice =
      "; trust its CA with the caFile setting of vmware.json (see the README, \"Trusting your vCenter's "
      "certificate\")";
  if (seen.code == X509_V_ERR_CERT_HAS_EXPIRED) {
    why = "certificate has expired" + (seen.failed_not_after.empty() ? "" : " on " + seen.failed_not_after);
    advice = "; renew the expired certificate";
  } else if (seen.code == X509_V_ERR_CERT_REJECTED) {
    advice.clear();
  }
  return Error{errorPrefix(method, request_url) + "the certificate of " + hostAndPort(request_url, at_url) +
                   " is not trusted (" + why + "): " + certificateText(seen) + advice,
               ErrorKind::UntrustedCertificate};
}

// The system's error of the transfer's last socket call, as the system gave it.
int socketErrorOf(CURL* curl) {
  long os_error = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
  return static_cast<int>(os_error);
}

// That error as a portable condition (Winsock's codes too).
std::error_condition socketCondition(int socket_error) {
  return std::generic_category().default_error_condition(SocketErrno(socket_error));
}

// Why a connection could not be made or answered, in words, with the host and port it was for;
// empty for the failures libcurl's own text explains.
std::string connectionReason(CURL* curl, CURLcode code, const TransferOptions& options,
                             const std::string& request_url, const std::string& at_url) {
  const std::string where = hostAndPort(request_url, at_url);
  curl_off_t connected = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  const int socket_error = socketErrorOf(curl);
  const auto system_error = socketCondition(socket_error);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot resolve host name " + hostOf(request_url, at_url);
    case CURLE_COULDNT_CONNECT:
      if (system_error == std::errc::connection_refused) return "connection refused by " + where;
      if (system_error == std::errc::timed_out) return "connection to " + where + " timed out";
      if (socket_error != 0)
        return "cannot connect to " + where + ": " + LowercaseFirstLetter(SocketErrorText(socket_error));
      return "cannot connect to " + where;
    case CURLE_OPERATION_TIMEDOUT:
      if (connected == 0) return "connection to " + where + " timed out";
      return "no complete answer from " + where + " within " +
             (options.limit.count() % 1000 == 0 ? std::to_string(options.limit.count() / 1000) + " s"
                                                : std::to_string(options.limit.count()) + " ms");
    default:
      return "";
  }
}

// Refused and reset connections get kinds of their own: a caller waiting for a service to come
// up tries again after them. A kind already given (a connection that ended before any answer,
// a time-out) stays.
ErrorKind connectionKind(CURL* curl, CURLcode code, ErrorKind kind) {
  if (kind != ErrorKind::Failure) return kind;
  const auto system_error = socketCondition(socketErrorOf(curl));
  if (code == CURLE_COULDNT_CONNECT && system_error == std::errc::connection_refused)
    return ErrorKind::ConnectionRefused;
  if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && system_error == std::errc::connection_reset)
    return ErrorKind::ConnectionReset;
  return kind;
}

// A certificate that verified against the trust store but names other hosts than the one asked:
// not a matter of trust, which a CA file would fix, so the error keeps its kind.
Error hostNameMismatch(Error error, const std::string& request_url, const std::string& at_url,
                       const TlsFailure& seen) {
  error.reason = "host name mismatch: asked for " + hostOf(request_url, at_url) + ", the certificate holds " +
                 (seen.names.empty() ? "no host name" : seen.names) + " (" + certificateText(seen) + ")";
  return error;
}

// The connection's options: TLS verified against the run's trust store, the time limit, the
// protocols and redirects allowed, the agent and basic authentication.
void setConnectionOptions(CURL* curl, const TransferOptions& options, bool follow, CURLSH* share, TlsSetup* tls) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // A pinned certificate stands for the host whatever names it holds.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.pinned_sha1.empty() ? 2L : 0L);
  // No bundle of libcurl's own: the trust store goes into each connection's context instead.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, tls);
  if (options.limit.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  // An HTTP client: no other protocol of libcurl's, and a redirect is followed to https only.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (follow) {
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.basic_auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, options.basic_auth->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, options.basic_auth->password.c_str());
  }
}

// The method, and the body with its length declared; true when the request carries a body.
bool setMethodAndBody(CURL* curl, const HttpRequest& request) {
  const bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                   request.method == "PATCH";
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    // The body goes out with its length declared, never chunked.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // When a reused connection ends before any answer, libcurl sends the request again on a new
  // one. A POST or PUT (a service restart, a registration) must go out once: vsphere-ui going
  // down may drop the connection after taking the restart, so these get a connection of their
  // own (whose handshake resumes a shared TLS session).
  if (request.method != "GET" && request.method != "HEAD") curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  return with_body;
}

// The request's own headers, and none of libcurl's beyond them.
curl_slist* requestHeaderList(const HttpRequest& request, bool with_body) {
  curl_slist* headers = nullptr;
  for (const auto& [key, value] : request.headers) headers = curl_slist_append(headers, (key + ": " + value).c_str());
  // No headers of libcurl's own beyond what the request names.
  if (!hasHeader(request.headers, "Accept")) headers = curl_slist_append(headers, "Accept:");
  if (with_body && !hasHeader(request.headers, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  return headers;
}

// Why a transfer failed, in the order that explains it best: a bound passed, an untrusted
// certificate, a redirect refused, then libcurl's own reason.
Error failedTransferError(CURL* curl, const HttpRequest& request, const TransferOptions& options,
                          const Transfer& transfer, const TlsFailure& tls_failure, CURLcode code, const char* errors) {
  const std::string prefix = errorPrefix(request.method, request.url);
  if (transfer.body_too_large) return Error{prefix + "the answer is larger than " + sizeText(options.max_body)};
  if (transfer.header_too_large)
    return Error{prefix + "the answer's header is larger than " + sizeText(options.max_header)};
  char* at = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &at);
  std::string at_url = at ? at : request.url;
  if (!tls_failure.reason.empty()) return untrustedError(request.method, request.url, at_url, tls_failure);
  // A redirect to anything but https: say where it pointed rather than what libcurl makes of the scheme.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.status >= 300 && transfer.status < 400) {
    if (auto target = targetOf(at_url, transfer.response)) {
      std::string to = target->host.empty() ? "" : " to " + target->host;
      return Error{prefix + "redirect refused: " + transfer.response.status_text + to + " over " + target->scheme +
                  ": only https redirects are followed"};
    }
  }
  Error error = TransferError(request.method, request.url, code, errors, transfer.header_bytes > 0);
  // Verified, yet refused: libcurl's own check of the host name failed.
  if (code == CURLE_PEER_FAILED_VERIFICATION && !tls_failure.sha256.empty())
    return hostNameMismatch(std::move(error), request.url, at_url, tls_failure);
  error.reason = connectionReason(curl, code, options, request.url, at_url);
  error.kind = connectionKind(curl, code, error.kind);
  return error;
}

}  // namespace

// What sibling transports share. Each easy handle holds it, so it outlives them all.
struct HttpTransport::Shared {
  std::shared_ptr<const TrustStore> trust;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

struct HttpTransport::Handle {
  std::shared_ptr<Shared> shared;  // first: released after the easy handles are gone
  CURLM* multi = nullptr;          // runs the transfers and keeps the open connections
  CURL* api = nullptr;             // with the cookie engine
  CURL* plain = nullptr;           // without cookies, for requests that follow redirects; made on first use
  TlsSetup tls;

  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (api) curl_easy_cleanup(api);
    if (plain) curl_easy_cleanup(plain);
  }

  // Runs one transfer, looking at the context often: libcurl's progress callback alone may
  // wait a second while the peer is silent.
  CURLcode Perform(const Context& ctx, CURL* curl) {
    if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
    if (!multi) multi = curl_multi_init();
    if (!multi || curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) code = msg->data.result;
        break;
      }
      if (ctx.Done()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    return code;
  }
};

std::shared_ptr<HttpTransport::Shared> HttpTransport::NewShared(std::shared_ptr<const TrustStore> trust) {
  globalInit();
  auto shared = std::make_shared<Shared>();
  if (!trust) {
    // None given: the system's, loaded once for this transport and its siblings.
    if (auto system = TrustStore::Load()) trust = std::move(*system);
  }
  shared->trust = std::move(trust);
  shared->share = curl_share_init();
  if (shared->share) {
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Shared*>(user)->locks[data].lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); };
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(lock));
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, static_cast<curl_unlock_function>(unlock));
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    // Resumed TLS sessions spare the fresh connections a full handshake and the chain check.
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return shared;
}

HttpTransport::HttpTransport(std::shared_ptr<const TrustStore> trust) : HttpTransport(NewShared(std::move(trust))) {}

HttpTransport::HttpTransport(std::shared_ptr<Shared> shared) : handle_(std::make_unique<Handle>()) {
  globalInit();
  handle_->tls.trust = shared->trust;
  handle_->shared = std::move(shared);
  handle_->api = curl_easy_init();
  // Switches the in-memory cookie engine on, for good: it outlives curl_easy_reset. Adding and
  // clearing a cookie does that without a cookie-file list, which the reset would leak.
  if (handle_->api) {
    curl_easy_setopt(handle_->api, CURLOPT_COOKIELIST, "Set-Cookie: engine=on; Path=/");
    curl_easy_setopt(handle_->api, CURLOPT_COOKIELIST, "ALL");
  }
}

HttpTransport::~HttpTransport() = default;

std::unique_ptr<HttpTransport> HttpTransport::Sibling() const {
  std::unique_ptr<HttpTransport> sibling(new HttpTransport(handle_->shared));
  sibling->AddCookies(Cookies());
  return sibling;
}

Result<HttpResponse> HttpTransport::Send(const Context& ctx, const HttpRequest& request,
                                         const TransferOptions& options) {
  // libcurl would read "https:///sdk" as host "sdk"; a URL must name its host.
  TRY_ASSIGN(Url url, ParseUrl(request.url));
  if (url.host.empty())
    return Fail(TransferError(request.method, request.url, CURLE_URL_MALFORMAT, "no Host in request URL", false));
  const bool follow = options.max_redirects > 0;
  if (follow && options.basic_auth)
    return Fail(errorPrefix(request.method, request.url) + "credentials are not sent where redirects are followed");
  if (follow && !handle_->plain) handle_->plain = curl_easy_init();
  CURL* curl = follow ? handle_->plain : handle_->api;
  if (!curl) return Fail(TransferError(request.method, request.url, CURLE_FAILED_INIT, "", false));
  // Reset keeps the cookie engine and open connections; every option is set afresh below.
  curl_easy_reset(curl);
  handle_->tls.failure = {};
  handle_->tls.pinned_sha1 = options.pinned_sha1;

  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.max_body = options.max_body;
  transfer.max_header = options.max_header;
  transfer.first_bytes_only = options.first_bytes_only;
  transfer.nobody = request.method == "HEAD";
  char errors[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  setConnectionOptions(curl, options, follow, handle_->shared->share, &handle_->tls);
  const bool with_body = setMethodAndBody(curl, request);
  curl_slist* headers = requestHeaderList(request, with_body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = handle_->Perform(ctx, curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code == CURLE_WRITE_ERROR && transfer.cut) code = CURLE_OK;
  if (code != CURLE_OK)
    return Fail(failedTransferError(curl, request, options, transfer, handle_->tls.failure, code, errors));

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  transfer.response.content_length = declaredLength(transfer.response.headers);
  return std::move(transfer.response);
}

std::vector<std::string> HttpTransport::Cookies() const {
  std::vector<std::string> lines;
  curl_slist* list = nullptr;
  if (!handle_->api || curl_easy_getinfo(handle_->api, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
  for (curl_slist* item = list; item; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  return lines;
}

void HttpTransport::AddCookies(const std::vector<std::string>& lines) {
  if (!handle_->api) return;
  for (const auto& line : lines) curl_easy_setopt(handle_->api, CURLOPT_COOKIELIST, line.c_str());
}

Error TransferError(const std::string& method, const std::string& url, int code, const std::string& detail,
                    bool received) {
  auto curl_code = static_cast<CURLcode>(code);
  std::string what;
  if (curl_code == CURLE_ABORTED_BY_CALLBACK)
    what = "context canceled";
  else if (!detail.empty())
    what = detail;
  else
    what = curl_easy_strerror(curl_code);
  Error error{errorPrefix(method, url) + what};
  if (curl_code == CURLE_ABORTED_BY_CALLBACK)
    error.kind = ErrorKind::Cancelled;
  else if (curl_code == CURLE_OPERATION_TIMEDOUT)
    error.kind = ErrorKind::TimeOut;
  // The peer closed the connection after the request went out and before any answer.
  else if (curl_code == CURLE_GOT_NOTHING || (curl_code == CURLE_RECV_ERROR && !received))
    error.kind = ErrorKind::EndOfInput;
  return error;
}

std::string RedirectRefusal(const std::string& request_url, const HttpResponse& answer) {
  if (answer.status < 300 || answer.status >= 400) return "";
  auto target = targetOf(request_url, answer);
  return "redirect refused: " + answer.status_text + (target && !target->host.empty() ? " to " + target->host : "");
}

}  // namespace brivane
