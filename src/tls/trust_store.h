#pragma once
// The certificate authorities a run trusts: the system's (SSL_CERT_FILE and SSL_CERT_DIR
// honoured, as OpenSSL does; on Windows the certificate store's roots too) plus an optional PEM
// file of further CAs. Loaded once per run and shared by every TLS connection, vCenter's and the
// package server probe's alike.
#include <memory>
#include <string>

#include "base/error.h"

typedef struct x509_store_st X509_STORE;

namespace brivane {

class TrustStore {
 public:
  // extra_ca_file: a PEM file of CAs trusted on top of the system store; empty for none.
  // A file that is missing, unreadable or holds no certificate is an error naming it, and so is
  // one that another user could have written (see ReadInputFile).
  static Result<std::shared_ptr<const TrustStore>> Load(const std::string& extra_ca_file = "");

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store itself, for SSL_CTX_set1_cert_store and X509_STORE_CTX_init (which take their own
  // reference). Read only once loaded, so it may be used from any thread.
  X509_STORE* Store() const { return store_; }
  const std::string& ExtraCaFile() const { return extra_ca_file_; }

 private:
  TrustStore(X509_STORE* store, std::string extra_ca_file) : store_(store), extra_ca_file_(std::move(extra_ca_file)) {}
  X509_STORE* store_;
  std::string extra_ca_file_;
};

}  // namespace brivane
