// The trust store on Windows takes the certificate store's trusted roots, where administrators put
// vCenter's CA. (Wine keeps no root added at run time, so the end-to-end tests put one there
// through the system bundle that Wine reads its roots from.)
#include <windows.h>
// After windows.h, which it needs; before OpenSSL's headers, which undo its X509_NAME.
#include <wincrypt.h>
// After wincrypt.h, as above.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ca_places.h"
#include "scoped_variable.h"
#include "test_certificate.h"
#include "tls/trust_store.h"

namespace brivane {
namespace {

struct X509Freed {
  void operator()(X509* cert) const { X509_free(cert); }
};

bool holds(X509_STORE* store, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

TEST(WindowsSystemTrust, HoldsEveryRootOfTheWindowsStore) {
  // Nothing from OpenSSL's own places, so that only the Windows store can bring a root in.
  _putenv_s("SSL_CERT_FILE", "no-such-bundle.pem");
  _putenv_s("SSL_CERT_DIR", "no-such-folder");
  auto trust = TrustStore::Load();
  _putenv_s("SSL_CERT_FILE", "");
  _putenv_s("SSL_CERT_DIR", "");
  ASSERT_TRUE(trust) << trust.error().message;

  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(roots, nullptr);
  int checked = 0;
  for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(roots, nullptr); context != nullptr;
       context = CertEnumCertificatesInStore(roots, context)) {
    const unsigned char* der = context->pbCertEncoded;
    std::unique_ptr<X509, X509Freed> cert(d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)));
    if (!cert) continue;  // one OpenSSL cannot read, so cannot use either
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
    EXPECT_TRUE(holds((*trust)->Store(), cert.get())) << name;
    ++checked;
  }
  CertCloseStore(roots, 0);
  EXPECT_GT(checked, 0) << "the Windows store holds no root to check";
}

// OpenSSL's hashed folders work here as on POSIX: a CA named by its hash in SSL_CERT_DIR counts
// beside the Windows store, looked up when a chain needs it.
TEST(WindowsSystemTrust, ReachesACaInTheFolderOfSslCertDir) {
  struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("brivane-hashed-" + std::to_string(GetCurrentProcessId()));
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  fakes::SelfSignedCert ca{"windows-test-ca", nullptr, "", true};
  fakes::SelfSignedCert leaf{"vcenter.example", &ca};
  tlstest::WriteHashedFolder(folder.path, {ca.cert.get()});
  fakes::ScopedVariable file("SSL_CERT_FILE", "no-such-bundle.pem");
  fakes::ScopedVariable dir("SSL_CERT_DIR", folder.path.string());
  auto trust = TrustStore::Load();
  ASSERT_TRUE(trust) << trust.error().message;
  EXPECT_EQ(tlstest::Verify((*trust)->Store(), leaf.cert.get()), "");
}

}  // namespace
}  // namespace brivane
