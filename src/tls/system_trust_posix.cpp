#include "tls/system_trust.h"

namespace brivane {

// The system's CAs are OpenSSL's bundle and hashed folder, which TrustStore reads.
void AddPlatformTrustedRoots(X509_STORE*) {}

std::string SystemCaBundle(const std::string& openssl_default) {
  static constexpr const char* kWellKnownBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Photon OS
      "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Rocky, Fedora
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 on
      "/etc/ssl/ca-bundle.pem",                             // SUSE
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  return SystemCaBundle(openssl_default, kWellKnownBundles);
}

}  // namespace brivane
