#include "vsphere/curl_handle_setup.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string_view>

#include "base/text.h"
#include "tls/certificate_text.h"

namespace brivane {
namespace {

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringAsciiCase(key, name)) return true;
  return false;
}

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

}  // namespace

void SetConnectionOptions(CURL* curl, const TransferOptions& options, bool follow, CURLSH* share, TlsSetup* tls) {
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

bool SetMethodAndBody(CURL* curl, const HttpRequest& request) {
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

curl_slist* RequestHeaderList(const HttpRequest& request, bool with_body) {
  curl_slist* headers = nullptr;
  for (const auto& [key, value] : request.headers) headers = curl_slist_append(headers, (key + ": " + value).c_str());
  // No headers of libcurl's own beyond what the request names.
  if (!hasHeader(request.headers, "Accept")) headers = curl_slist_append(headers, "Accept:");
  if (with_body && !hasHeader(request.headers, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  return headers;
}

}  // namespace brivane
