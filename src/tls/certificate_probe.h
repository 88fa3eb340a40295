#pragma once
// What certificate a TLS server presents, and whether it verifies: how the tool reads the
// thumbprint vCenter will pin for a package server.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/certificate_text.h"

namespace brivane {

class TrustStore;

// What a TLS server presented, and whether it verified.
struct PresentedCertificate {
  std::string sha1;     // the thumbprint vCenter pins
  std::string sha256;
  std::string subject;  // one line, RFC 2253 form
  std::string issuer;
  bool verified = false;      // chain (trust store) and host name both check out
  std::string verify_error;   // why not, when not verified
};

// Connects to "host:port", completes a TLS handshake and describes the first certificate
// presented, verified against trust (none: nothing is trusted) and the host name. The handshake
// completes whether or not it verifies: the caller decides. The limit covers the connection
// and the handshake together. A server that presents no certificate is an error.
Result<PresentedCertificate> ProbeServerCertificate(std::string_view address, const TrustStore* trust,
                                                    std::chrono::milliseconds limit);

}  // namespace brivane
