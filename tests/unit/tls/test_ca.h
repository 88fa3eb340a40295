#pragma once
// CAs and chains made in memory for the trust store's tests, the places OpenSSL reads them from
// (PEM bundles, folders of hashed names) and a verification against a store. Portable: the
// Windows unit tests use it too.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devserver/development_certificate.h"
#include "file_text.h"

namespace brivane::tlstest {

struct Issued {
  X509Ptr cert;
  PKeyPtr key;
};

// A certificate for common_name, signed by issuer or by itself when there is none; a CA can sign
// certificates, a leaf serves TLS.
inline Issued Issue(const std::string& common_name, bool ca, const Issued* issuer = nullptr) {
  Issued out{X509Ptr(X509_new()), PKeyPtr(EVP_EC_gen("P-256"))};
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(cert, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
  const std::vector<std::pair<int, const char*>> extensions =
      ca ? std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_key_usage, "critical,keyCertSign"}}
         : std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:FALSE"},
                                                    {NID_ext_key_usage, "serverAuth"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

inline std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// A PEM bundle of the certificates, as /etc/ssl/certs/ca-certificates.crt is one.
inline std::filesystem::path WriteBundle(const std::filesystem::path& file, const std::vector<X509*>& certs) {
  std::string text;
  for (X509* cert : certs) text += Pem(cert);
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
    WriteFileText(folder / file, Pem(ca));
#ifdef _WIN32
    WriteFileText(folder / HashedName(ca), Pem(ca));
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

// Sets a variable (or unsets it, for nothing) for the scope, then puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    set(value);
  }
  ~ScopedVariable() { set(previous_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name_.c_str(), value ? value->c_str() : "");  // "" removes it
#else
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace brivane::tlstest
