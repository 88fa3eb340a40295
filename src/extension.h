#pragma once
// The extension record's certificate thumbprint and the probe that reads it.
#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace brivane {

// SHA-1 of a certificate's DER bytes as 20 upper-case hex pairs joined by ":".
std::string ThumbprintSHA1(std::string_view certificate_der);

// Connects to "host:port", completes a TLS handshake without verifying the peer, and returns
// the thumbprint of the first certificate presented (empty when none). The limit covers the
// connection and the handshake together.
Result<std::string> ProbeServerThumbprint(std::string_view address, std::chrono::milliseconds limit);

}  // namespace brivane
