#include "vsphere/transfer_errors.h"

#include <openssl/x509_vfy.h>

#include <optional>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/url.h"
#include "system/dial.h"

namespace brivane {
namespace {

std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  return {};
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
  return Error{TransferErrorPrefix(method, request_url) + "the certificate of " + hostAndPort(request_url, at_url) +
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
// up tries again after them. A name that does not resolve gets one too, for scripts to tell a
// typing mistake from a vCenter that is down. A kind already given (a connection that ended before any answer,
// a time-out) stays.
ErrorKind connectionKind(CURL* curl, CURLcode code, ErrorKind kind) {
  if (kind != ErrorKind::Failure) return kind;
  if (code == CURLE_COULDNT_RESOLVE_HOST) return ErrorKind::NameNotResolved;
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

}  // namespace

std::string TransferErrorPrefix(const std::string& method, const std::string& url) {
  std::string op = method.empty() ? "Get" : method.substr(0, 1);
  for (std::size_t i = 1; i < method.size(); ++i)
    op += method[i] >= 'A' && method[i] <= 'Z' ? static_cast<char>(method[i] - 'A' + 'a') : method[i];
  return op + " \"" + RedactUrl(url) + "\": ";
}

Error FailedTransferError(CURL* curl, const HttpRequest& request, const TransferOptions& options,
                          const Transfer& transfer, const TlsFailure& tls_failure, CURLcode code, const char* errors) {
  const std::string prefix = TransferErrorPrefix(request.method, request.url);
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
  Error error{TransferErrorPrefix(method, url) + what};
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
