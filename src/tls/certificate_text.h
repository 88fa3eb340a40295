#pragma once
// How the tool shows a certificate to an administrator: its fingerprints as upper-case hex pairs
// joined by ":" (the form vCenter shows thumbprints in) and its names on one line.
#include <openssl/types.h>

#include <string>
#include <string_view>

namespace brivane {

// SHA-1 of a certificate's DER bytes: 20 pairs, the thumbprint vCenter pins.
std::string ThumbprintSHA1(std::string_view certificate_der);
// SHA-256 of a certificate's DER bytes: 32 pairs.
std::string FingerprintSHA256(std::string_view certificate_der);
// The certificate's DER bytes; empty when it cannot be encoded.
std::string CertificateDer(const X509* cert);
// A subject or issuer as "CN=vc.example, O=Example", in certificate order; empty for none.
std::string CertificateNameText(const X509_NAME* name);

// The host names and addresses a certificate is valid for: its DNS and IP subject alternative
// names, else its common name; joined by ", ".
std::string CertificateHostNames(X509* cert);
// A certificate time in UTC: "2025-01-31 23:59:59 UTC"; empty when it does not read.
std::string CertificateTimeText(const ASN1_TIME* time);

}  // namespace brivane
