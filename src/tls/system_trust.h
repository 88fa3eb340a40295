#pragma once
// The certificate authorities the operating system trusts, added to a run's trust store.
// One implementation per platform (system_trust_posix.cpp, system_trust_windows.cpp).

typedef struct x509_store_st X509_STORE;

namespace brivane {

// Adds the system's trusted CAs to store. OpenSSL's default places, which SSL_CERT_FILE and
// SSL_CERT_DIR override, count on every platform; on Windows the certificate store's trusted
// roots count too, as that is where administrators put their own CAs (vCenter's VMCA root).
// A store that cannot be read adds nothing: verification then fails with its own reason.
void AddSystemTrustedCertificates(X509_STORE* store);

}  // namespace brivane
