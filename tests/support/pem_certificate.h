#pragma once
// The certificate in PEM text, for tests that compare what was stored with what was returned.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <string>

#include "devserver/development_certificate.h"

namespace brivane::fakes {

// The first certificate in pem; empty when there is none.
inline X509Ptr CertificateFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

}  // namespace brivane::fakes
