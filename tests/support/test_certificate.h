#pragma once
// Certificates made in memory for one test: self-signed, or issued by a test CA. Portable: the
// Windows unit tests use them too.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>

namespace brivane::fakes {

// The certificate as PEM text.
inline std::string PemOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A P-256 key and a certificate made for one test: self-signed, or issued by a test CA for the
// names in subject_alt_names ("DNS:host", "IP:127.0.0.2", comma-separated).
struct SelfSignedCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};
  std::string der;

  explicit SelfSignedCert(const std::string& common_name, const SelfSignedCert* issuer = nullptr,
                          const std::string& subject_alt_names = "", bool is_ca = false) {
    static std::atomic<long> serial{4242};
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ext_ctx;
    X509V3_set_ctx_nodb(&ext_ctx);
    X509V3_set_ctx(&ext_ctx, issuer ? issuer->cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ext_ctx, nid, value.c_str());
      if (ext) X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (is_ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!subject_alt_names.empty()) add(NID_subject_alt_name, subject_alt_names);
    X509_sign(cert.get(), issuer ? issuer->key.get() : key.get(), EVP_sha256());
    unsigned char* bytes = nullptr;
    int len = i2d_X509(cert.get(), &bytes);
    der.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(len));
    OPENSSL_free(bytes);
  }

  std::string Pem() const { return PemOf(cert.get()); }
};

}  // namespace brivane::fakes
