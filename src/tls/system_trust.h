#pragma once
// The operating system's own store of trusted CAs, where it keeps one apart from OpenSSL's places
// (which TrustStore reads on every platform). One implementation per platform
// (system_trust_posix.cpp, system_trust_windows.cpp).

#include <span>
#include <string>

#include <span>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace brivane {

// Adds the roots of the operating system's certificate store to store: on Windows its trusted
// roots, as that is where administrators put their own CAs (vCenter's VMCA root); nothing on
// POSIX systems, whose store is OpenSSL's places. A store that cannot be read adds nothing.
void AddPlatformTrustedRoots(X509_STORE* store);

// The system's CA bundle: OpenSSL's built-in one when it is there; else, on POSIX systems, the
// first of candidates that is (by default the distributions' well-known bundles, as a statically
// linked OpenSSL looks where Debian keeps OpenSSL's files, and RHEL, SUSE and Alpine keep their
// bundles elsewhere). The built-in one stands when none is there.
std::string SystemCaBundle(const std::string& openssl_default);
std::string SystemCaBundle(const std::string& openssl_default, std::span<const char* const> candidates);

}  // namespace brivane
