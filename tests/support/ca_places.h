#pragma once
// The places OpenSSL reads CAs from (PEM bundles, folders of hashed names), made for the trust
// store's tests, and a verification against a store. Portable: the Windows unit tests use it too.
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "file_text.h"
#include "test_certificate.h"

namespace brivane::tlstest {

// A PEM bundle of the certificates, as /etc/ssl/certs/ca-certificates.crt is one.
inline std::filesystem::path WriteBundle(const std::filesystem::path& file, const std::vector<X509*>& certs) {
  std::string text;
  for (X509* cert : certs) text += fakes::PemOf(cert);
  WriteFileText(file, text);
  return file;
}

// The name OpenSSL looks a CA up by in a hashed folder: "<subject hash>.0".
inline std::string HashedName(X509* cert) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  return name;
}

// Puts each CA into folder (made when missing) as c_rehash would: the PEM file and, on POSIX, a
// link to it under its hashed name (Windows has no links to spare: a copy by that name).
inline std::filesystem::path WriteHashedFolder(const std::filesystem::path& folder, const std::vector<X509*>& cas) {
  std::filesystem::create_directories(folder);
  for (X509* ca : cas) {
    char subject[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(ca), NID_commonName, subject, sizeof subject);
    const std::string file = std::string(subject) + ".pem";
    WriteFileText(folder / file, fakes::PemOf(ca));
#ifdef _WIN32
    WriteFileText(folder / HashedName(ca), fakes::PemOf(ca));
#else
    std::filesystem::create_symlink(file, folder / HashedName(ca));
#endif
  }
  return folder;
}

// "" when leaf verifies against store for a TLS server, else OpenSSL's reason. check_time off
// lets a root that has since expired count as reached.
inline std::string Verify(X509_STORE* store, X509* leaf, bool check_time = true) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  if (!check_time) X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
  const bool ok = X509_verify_cert(ctx) == 1;
  std::string why = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  return why;
}

// How many certificates the store holds parsed, beside those its folders would give on demand.
inline int ParsedCertificates(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  int count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  return count;
}

}  // namespace brivane::tlstest
