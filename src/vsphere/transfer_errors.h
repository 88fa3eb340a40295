#pragma once
// Why a transfer of the HTTP transport failed, in words a user can act on: a bound passed, an
// untrusted certificate with what it holds, a refused redirect, a host name mismatch, a refused
// or timed-out connection, or libcurl's own reason.
#include <curl/curl.h>

#include <string>

#include "base/error.h"
#include "vsphere/client.h"
#include "vsphere/curl_handle_setup.h"
#include "vsphere/http_transport.h"
#include "vsphere/transfer.h"

namespace brivane {

// `<Method> "<url>": ` with the URL's secrets redacted; "POST" reads "Post", as in the errors of
// other vSphere tools.
std::string TransferErrorPrefix(const std::string& method, const std::string& url);

// Why the transfer failed, in the order that explains it best: a bound passed, an untrusted
// certificate, a redirect refused, then libcurl's own reason.
Error FailedTransferError(CURL* curl, const HttpRequest& request, const TransferOptions& options,
                          const Transfer& transfer, const TlsFailure& tls_failure, CURLcode code, const char* errors);

}  // namespace brivane
