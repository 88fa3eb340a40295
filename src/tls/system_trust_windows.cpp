#include <windows.h>
// After windows.h, which it needs; before OpenSSL's headers, which undo its X509_NAME.
#include <wincrypt.h>
// After wincrypt.h, as above.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "tls/system_trust.h"

namespace brivane {

void AddPlatformTrustedRoots(X509_STORE* store) {
  // The user's "Trusted Root Certification Authorities", which include the machine's.
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(roots, nullptr); context != nullptr;
       context = CertEnumCertificatesInStore(roots, context)) {
    if (context->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = context->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded));
    if (cert == nullptr) continue;     // a certificate OpenSSL cannot read is not one it could use
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
}

// OpenSSL's own bundle only: Windows keeps its CAs in the certificate store.
std::string SystemCaBundle(const std::string& openssl_default) { return SystemCaBundle(openssl_default, {}); }

}  // namespace brivane
