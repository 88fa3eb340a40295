#include "devserver/development_certificate.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "base/build_config.h"
#include "base/random.h"
#include "base/secret.h"
#include "system/file_lock.h"
#include "system/files.h"
#include "tls/openssl_error.h"

namespace brivane {

const std::string kCertificatePath = std::string("./") + kCertificateFileName;
const std::string kKeyPath = std::string("./") + kKeyFileName;
const std::string kPairLockPath = std::string("./") + kPairLockFileName;

void X509Free::operator()(X509* cert) const { X509_free(cert); }
void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
constexpr const char* kCertificateFile = "the certificate file";
constexpr const char* kKeyFile = "the key file";
constexpr const char* kPairLockFile = "the lock file of the certificate and key";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The content of the first PEM block in text, whatever its type label.
Result<std::string> firstPemBlock(const std::string& text, const std::string& path) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Fail(OpensslError("read " + path));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return Fail("no PEM block found in " + path);
  }
  std::string content(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return content;
}

// SEC 1 opens with version 1 and the private value as an octet string. The decoder below would
// also unwrap a PKCS #8 key (version 0, then an algorithm identifier), which this file never holds.
bool startsLikeSec1(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long length = 0;
  int tag = 0, cls = 0;
  int info = ASN1_get_object(&p, &length, &tag, &cls, end - p);
  if ((info & 0x80) || !(info & V_ASN1_CONSTRUCTED) || tag != V_ASN1_SEQUENCE) return false;
  info = ASN1_get_object(&p, &length, &tag, &cls, end - p);
  if ((info & 0x80) || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL || length != 1 || p[0] != 1) return false;
  p += 1;
  info = ASN1_get_object(&p, &length, &tag, &cls, end - p);
  return !(info & 0x80) && tag == V_ASN1_OCTET_STRING && cls == V_ASN1_UNIVERSAL;
}

// Parses der as an SEC 1 EC private key, with nothing after it.
Result<PKeyPtr> parseSec1Key(const std::string& der, const std::string& path) {
  if (!startsLikeSec1(der)) {
    ERR_clear_error();
    return Fail("parse EC private key in " + path + ": not an SEC 1 EC private key");
  }
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return Fail(OpensslError("parse EC private key in " + path));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &data, &left);
  OSSL_DECODER_CTX_free(ctx);
  PKeyPtr owned(key);
  if (ok != 1 || !owned) return Fail(OpensslError("parse EC private key in " + path));
  if (left != 0) return Fail("parse EC private key in " + path + ": trailing data");
  return owned;
}

Result<X509Ptr> parseCertificate(const std::string& der, const std::string& what) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = data + der.size();
  X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (!cert) return Fail(OpensslError("parse certificate in " + what));
  if (data != end) return Fail("parse certificate in " + what + ": trailing data");
  return cert;
}

Result<void> appendPem(std::string& out, const char* label, const unsigned char* der, long length) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), label, "", der, length) <= 0) {
    return Fail(OpensslError(std::string("encode ") + label));
  }
  char* text = nullptr;
  long size = BIO_get_mem_data(bio.get(), &text);
  out.append(text, static_cast<std::size_t>(size));
  return {};
}

// PrintableString where every character allows it, as is usual for names; UTF8String otherwise.
int stringType(const std::string& text) {
  for (unsigned char c : text) {
    bool printable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr(" '()+,-./:=?", c) != nullptr;
    if (!printable || c == 0) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

bool addNameEntry(X509_NAME* name, int nid, const std::string& value) {
  // Given as a ready string type, so OpenSSL sets no upper bound on the length: a host name may
  // be longer than the 64 characters its tables allow for a common name.
  return X509_NAME_add_entry_by_NID(name, nid, stringType(value),
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// One file of the pair, through a link too. Whoever could write either file would choose the key
// the server proves itself with: both are read only when no other user could have written them.
// The bound is the one for every such file: a PEM key or certificate takes a few kilobytes, a
// chain of them some more, so 1 MiB is never in the way.
Result<Secret> readPairFile(const std::string& path, const char* what) {
  TRY_ASSIGN(std::optional<InputFile> file, ReadInputFile(path, what));
  // Gone since it was seen: as a failed open says.
  if (!file) return Fail(SystemError("open", path, ENOENT));
  return std::move(file->content);
}

// Two first runs at once would each make a pair and rename its files into place, which can leave
// one run's certificate beside the other's key; and a run that looks while another writes may see
// one file alone and remove it. Runs in one directory take turns on the lock file's lock. The file
// is made once (owner-only, never replaced: each run must lock the same file) and left in place.
Result<std::unique_ptr<FileLock>> lockThePair() { return LockFileAtPath(kPairLockPath, kPairLockFile); }

Result<PKeyPtr> generateKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpensslError("generate P-256 key"));
  return key;
}

}  // namespace

Result<X509Ptr> CreateCertificate(std::string& out, EVP_PKEY* priv, const std::string& URL) {
  std::int64_t serial = RandomNumber();

  X509Ptr cert(X509_new());
  if (!cert) return Fail(OpensslError("create certificate"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::time_t now = std::time(nullptr);
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial) == 1 &&
            addNameEntry(name, NID_countryName, "US") &&
            addNameEntry(name, NID_stateOrProvinceName, BRIVANE_PUBLISHER_STATE) &&
            addNameEntry(name, NID_localityName, BRIVANE_PUBLISHER_LOCALITY) &&
            addNameEntry(name, NID_organizationName, "Marlowick Inc.") &&
            addNameEntry(name, NID_commonName, URL) && X509_set_issuer_name(cert.get(), name) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds) != nullptr &&
            X509_set_pubkey(cert.get(), priv) == 1 &&
            addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            X509_sign(cert.get(), priv, EVP_sha256()) > 0;
  if (!ok) return Fail(OpensslError("create certificate"));

  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return Fail(OpensslError("encode certificate"));
  std::string der_bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);

  TRY(appendPem(out, "CERTIFICATE", reinterpret_cast<const unsigned char*>(der_bytes.data()), length));
  TRY(ReplaceWholeFile(kCertificatePath, out, FileAccess::EveryoneReads, kCertificateFile));
  return parseCertificate(der_bytes, "new certificate");
}

Result<void> CreateKey(std::string& out, EVP_PKEY* priv) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(priv, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  if (ctx == nullptr) return Fail(OpensslError("encode EC private key"));
  unsigned char* der = nullptr;
  std::size_t length = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &der, &length);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return Fail(OpensslError("encode EC private key"));
  auto appended = appendPem(out, "EC PRIVATE KEY", der, static_cast<long>(length));
  OPENSSL_clear_free(der, length);
  TRY(appended);
  // A private key: readable by its owner only.
  return ReplaceWholeFile(kKeyPath, out, FileAccess::OwnerOnly, kKeyFile);
}

Result<CertificateAndKey> LoadOrCreateCertificate(const std::string& URL) {
  TRY_ASSIGN(std::unique_ptr<FileLock> pair_lock, lockThePair());
  bool found_crt = FileExists(kCertificatePath);
  bool found_key = FileExists(kKeyPath);

  if (found_crt && found_key) {
    TRY_ASSIGN(Secret key_text, readPairFile(kKeyPath, kKeyFile));
    TRY_ASSIGN(std::string key_der, firstPemBlock(key_text.Reveal(), kKeyPath));
    auto key = parseSec1Key(key_der, kKeyPath);
    OPENSSL_cleanse(key_der.data(), key_der.size());
    TRY(key);
    TRY_ASSIGN(Secret cert_text, readPairFile(kCertificatePath, kCertificateFile));
    TRY_ASSIGN(std::string cert_der, firstPemBlock(cert_text.Reveal(), kCertificatePath));
    TRY_ASSIGN(X509Ptr cert, parseCertificate(cert_der, kCertificatePath));
    // The server could not prove itself with it, and vCenter would be given the thumbprint of a
    // certificate whose key is not there.
    if (X509_check_private_key(cert.get(), key->get()) != 1) {
      ERR_clear_error();
      return Fail(kCertificatePath + " and " + kKeyPath +
                  " are not a pair: the key is not the certificate's; remove both, and a new pair is made");
    }
    return CertificateAndKey{std::move(cert), std::move(*key)};
  }

  // One file alone is of no use: start again with a new pair. Both names are checked before
  // anything is removed or written, so that a link or a special file at either one stops the run
  // with the other file still in place.
  TRY(CheckRegularOrAbsent(kCertificatePath, kCertificateFile));
  TRY(CheckRegularOrAbsent(kKeyPath, kKeyFile));
  if (found_crt) TRY(RemoveFile(kCertificatePath));
  if (found_key) TRY(RemoveFile(kKeyPath));

  TRY_ASSIGN(PKeyPtr key, generateKey());
  std::string buffer;
  // The certificate goes first. Should the key's write fail, the certificate stays alone, and
  // the next run removes it and makes a new pair.
  TRY_ASSIGN(X509Ptr cert, CreateCertificate(buffer, key.get(), URL));
  OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.clear();
  auto stored = CreateKey(buffer, key.get());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  TRY(stored);
  return CertificateAndKey{std::move(cert), std::move(key)};
}

}  // namespace brivane
