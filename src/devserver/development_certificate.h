#pragma once
// The development server's self-signed certificate and its private key, kept as two PEM files in
// the working directory so that every run presents the same certificate and thumbprint.
#include <openssl/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace brivane {

inline constexpr const char* kCertificateFileName = "brn_server.crt";
inline constexpr const char* kKeyFileName = "brn_server.key";
// The file whose lock runs in one directory hold while they look at the pair and make it. It
// stays, empty, once made.
inline constexpr const char* kPairLockFileName = "brn_server.lock";
// "./" and the names above, fixed at program start.
extern const std::string kCertificatePath;
extern const std::string kKeyPath;
extern const std::string kPairLockPath;

struct X509Free {
  void operator()(X509* cert) const;
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The server's identity: the parsed certificate and the EC private key that goes with it.
struct CertificateAndKey {
  X509Ptr certificate;
  PKeyPtr key;
};


// Makes the self-signed certificate for host address URL, signs it with priv, appends its PEM
// form to out and puts out at kCertificatePath with mode 0644. Each file is written whole through a
// temporary file and a rename; a link or a special file at the name is refused and left as it is.
Result<X509Ptr> CreateCertificate(std::string& out, EVP_PKEY* priv, const std::string& URL);

// Appends the SEC 1 PEM form of priv to out and puts out at kKeyPath with mode 0600, readable by
// the owner only, the same way.
Result<void> CreateKey(std::string& out, EVP_PKEY* priv);

// Loads the stored pair when both files are present, through symbolic links too; otherwise makes
// and stores a new one, after removing a file that was there alone. A link or a special file at
// either name stops the making of a new pair before anything is removed or written. Holds the
// lock of kPairLockPath meanwhile, so that runs started together in one directory take turns. A
// stored key that is not the certificate's is an error naming both files.
Result<CertificateAndKey> LoadOrCreateCertificate(const std::string& URL);

}  // namespace brivane
