#include "tls/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "system/files.h"
#include "tls/openssl_error.h"
#include "tls/system_trust.h"

namespace brivane {
namespace {

// Adds every certificate of a PEM file; at least one must be there. The file decides whom the
// run trusts, so it is read only when no other user could have written it.
Result<void> addPemFile(X509_STORE* store, const std::string& path) {
  TRY_ASSIGN(std::optional<InputFile> file, ReadInputFile(path, "the CA file"));
  if (!file) return Fail(path + ": " + std::strerror(ENOENT));
  const std::string_view text = file->content.View();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  if (!bio) return Fail(path + ": " + OpensslErrorText("out of memory"));
  int added = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate of a system CA is harmless
    X509_free(cert);
    ++added;
  }
  unsigned long last = ERR_peek_last_error();
  // The end of the file shows as "no start line"; anything else is a broken file.
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return Fail(path + ": " + OpensslErrorText("no certificate found"));
  ERR_clear_error();
  if (added == 0) return Fail(path + ": no PEM certificate in the file");
  return {};
}

}  // namespace

Result<std::shared_ptr<const TrustStore>> TrustStore::Load(const std::string& extra_ca_file) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Fail("trust store: " + OpensslErrorText("no certificate found"));
  std::shared_ptr<TrustStore> trust(new TrustStore(store, extra_ca_file));
  AddSystemTrustedCertificates(store);
  if (!extra_ca_file.empty()) TRY(addPemFile(store, extra_ca_file));
  return std::shared_ptr<const TrustStore>(std::move(trust));
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

}  // namespace brivane
