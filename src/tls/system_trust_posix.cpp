#include "tls/system_trust.h"

namespace brivane {

// The system's CAs are OpenSSL's bundle and hashed folder, which TrustStore reads.
void AddPlatformTrustedRoots(X509_STORE*) {}

}  // namespace brivane
