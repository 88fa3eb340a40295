#pragma once
// How the HTTP transport sets up a libcurl handle for one request: TLS verified against the run's
// trust store (or a pinned thumbprint), the time limit, the protocols and redirects allowed, the
// method, the body and the headers.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "tls/trust_store.h"
#include "vsphere/client.h"
#include "vsphere/http_transport.h"

namespace brivane {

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

// The connection's options, TLS included; tls must outlive the transfer.
void SetConnectionOptions(CURL* curl, const TransferOptions& options, bool follow, CURLSH* share, TlsSetup* tls);

// The method, and the body with its length declared; true when the request carries a body.
bool SetMethodAndBody(CURL* curl, const HttpRequest& request);

// The request's own headers, and none of libcurl's beyond them. The caller frees the list.
curl_slist* RequestHeaderList(const HttpRequest& request, bool with_body);

}  // namespace brivane
