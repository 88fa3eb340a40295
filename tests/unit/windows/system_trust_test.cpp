// The trust store on Windows takes the certificate store's trusted roots, where administrators put
// vCenter's CA: a certificate verifies once its root is there, and not before.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/trust_store.h"

namespace brivane {
namespace {

struct Freed {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

// A self-signed CA certificate of a name no real root has.
std::unique_ptr<X509, Freed> selfSignedRoot(const std::string& name) {
  std::unique_ptr<EVP_PKEY, Freed> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Freed> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert.get(), ca, -1);
  X509_EXTENSION_free(ca);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

bool verifies(const TrustStore& trust, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, Freed> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), trust.Store(), cert, nullptr);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  fprintf(stderr, "verify: %d %s\n", ok, X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  return ok;
}

std::vector<unsigned char> der(X509* cert) {
  int size = i2d_X509(cert, nullptr);
  std::vector<unsigned char> out(static_cast<std::size_t>(size));
  unsigned char* at = out.data();
  i2d_X509(cert, &at);
  return out;
}

TEST(WindowsSystemTrust, TrustsACertificateOnceItsRootIsInTheWindowsRootStore) {
  auto root = selfSignedRoot("vcenter-brivane test root " + std::to_string(GetCurrentProcessId()));
  auto before = TrustStore::Load();
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(verifies(**before, root.get()));

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  ASSERT_NE(store, nullptr);
  std::vector<unsigned char> encoded = der(root.get());
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, encoded.data(),
                                               static_cast<DWORD>(encoded.size()), CERT_STORE_ADD_NEW, &added));

  auto after = TrustStore::Load();
  const bool trusted = after && verifies(**after, root.get());
  CertDeleteCertificateFromStore(added);  // frees the context too
  CertCloseStore(store, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(trusted);
}

}  // namespace
}  // namespace brivane
