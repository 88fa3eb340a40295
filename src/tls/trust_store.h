#pragma once
// The certificate authorities a run trusts: the system's (SSL_CERT_FILE and SSL_CERT_DIR
// honoured, as OpenSSL does; on Windows the certificate store's roots too) plus an optional PEM
// file of further CAs. Loaded once per run and shared by every TLS connection, vCenter's and the
// package server probe's alike.
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

typedef struct x509_store_st X509_STORE;

namespace brivane {

// Where OpenSSL keeps the CAs a system trusts: a PEM bundle read whole, and folders of
// certificates named by their subject's hash ("5ad8a5d6.0"), of which a verification reads only
// the CAs its chain names. The variables replace the built-in places, as in OpenSSL.
struct OpenSslCaPlaces {
  std::optional<std::string> cert_file;  // $SSL_CERT_FILE
  std::optional<std::string> cert_dir;   // $SSL_CERT_DIR: folders separated by ':' (';' on Windows)
  std::string default_file;              // the bundle OpenSSL was built with
  std::string default_dir;               // the hashed folder it was built with

  // This process's: its environment and the linked OpenSSL's built-in places.
  static OpenSslCaPlaces Current();
};

class TrustStore {
 public:
  // extra_ca_file: a PEM file of CAs trusted on top of the system store; empty for none.
  // A file that is missing, unreadable or holds no certificate is an error naming it, and so is
  // one that another user could have written (see ReadInputFile).
  static Result<std::shared_ptr<const TrustStore>> Load(const std::string& extra_ca_file = "");
  // The same with OpenSSL's places given. The system's CAs are read from the built-in hashed
  // folder as a chain needs them, in place of the built-in bundle, whose every certificate would
  // otherwise be parsed at the start of each run: a system that keeps one keeps both, with the
  // same CAs. Only when that folder holds no hashed name is the bundle read. Any place that
  // cannot be read adds nothing: verification then fails with its own reason.
  static Result<std::shared_ptr<const TrustStore>> Load(const std::string& extra_ca_file,
                                                        const OpenSslCaPlaces& places);

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store itself, for SSL_CTX_set1_cert_store and X509_STORE_CTX_init (which take their own
  // reference). Only loaded once; OpenSSL locks what a verification adds to it from a hashed
  // folder, so it may be used from any thread.
  X509_STORE* Store() const { return store_; }
  const std::string& ExtraCaFile() const { return extra_ca_file_; }

 private:
  TrustStore(X509_STORE* store, std::string extra_ca_file) : store_(store), extra_ca_file_(std::move(extra_ca_file)) {}
  X509_STORE* store_;
  std::string extra_ca_file_;
};

}  // namespace brivane
