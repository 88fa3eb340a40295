/*
 * Turns certificates and their parts into text: digests, DER bytes, one-line names, host lists and
 * UTC times. The digest functions expect the DER bytes that CertificateDer returns, so one
 * encoding can serve both. There is no error value: text that cannot be made comes back empty.
 * Buffers OpenSSL allocates here are copied into strings and freed before returning.
 */
#include "tls/certificate_text.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include <memory>

#include "base/text.h"

namespace brivane {
namespace {

// The high half of each byte comes first: bytes 0x0a and 0xff give "0A:FF".
std::string hexPairs(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

// An IP address subject alternative name: dotted IPv4, or IPv6 as eight groups of hex digits.
std::string ipAddressText(const ASN1_OCTET_STRING* address) {
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  const int length = ASN1_STRING_length(address);
  char part[8];
  std::string text;
  // The length alone tells the family, 4 bytes for IPv4 and 16 for IPv6; any other length gives
  // empty text.
  if (length == 4) {
    for (int i = 0; i < 4; ++i) {
      std::snprintf(part, sizeof part, i == 0 ? "%u" : ".%u", bytes[i]);
      text += part;
    }
  } else if (length == 16) {
    for (int i = 0; i < 16; i += 2) {
      // Two bytes form a group, high byte first: 0x20 and 0x01 give "2001". Runs of zeros are not
      // shortened, so ::1 reads "0:0:0:0:0:0:0:1".
      std::snprintf(part, sizeof part, i == 0 ? "%x" : ":%x", (bytes[i] << 8) | bytes[i + 1]);
      text += part;
    }
  }
  return text;
}

}  // namespace

std::string ThumbprintSHA1(std::string_view certificate_der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(certificate_der.data()), certificate_der.size(), digest);
  return hexPairs(digest, sizeof digest);
}

std::string FingerprintSHA256(std::string_view certificate_der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(certificate_der.data()), certificate_der.size(), digest);
  return hexPairs(digest, sizeof digest);
}

std::string CertificateDer(const X509* cert) {
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int length = cert ? i2d_X509(cert, &der) : 0;
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// The one-line form alone would print "CN = vc.example"; taking out XN_FLAG_SPC_EQ gives
// "CN=vc.example".
std::string CertificateNameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || !name) return {};
  // Anything but printable ASCII escaped, as openssl's own tools show names.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ);
  // data points into the BIO's own memory and has no terminator, so it is copied by length while
  // the BIO is alive.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string CertificateHostNames(X509* cert) {
  std::string names;
  auto add = [&names](std::string_view name) { names += (names.empty() ? "" : ", ") + EscapeText(name); };
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension gives a null list: the loop is skipped, and
  // GENERAL_NAMES_free accepts null.
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      add(ipAddressText(name->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(alternatives);
  // The common name is used only when no DNS or IP entry gave text; the buffer keeps at most 255
  // bytes of it.
  if (names.empty()) {
    char common[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common, sizeof common) > 0)
      add(common);
  }
  return names;
}

std::string CertificateTimeText(const ASN1_TIME* time) {
  std::tm parts{};
  // ASN1_TIME_to_tm takes null to mean the current time, so null is ruled out first.
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return "";
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return std::string(text, n);
}

}  // namespace brivane
