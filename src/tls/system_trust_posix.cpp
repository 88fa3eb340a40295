#include <openssl/err.h>
#include <openssl/x509.h>

#include "tls/system_trust.h"

namespace brivane {

void AddSystemTrustedCertificates(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

}  // namespace brivane
