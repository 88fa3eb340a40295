/*
 * Dials a TLS server, completes a handshake without enforcing verification, and describes the
 * certificate together with the verdict on it. The trust store and expected host must be set
 * before the handshake, because OpenSSL checks the chain and the name during it. A failure to
 * connect, shake hands or encode the certificate is an error, while a failed verification is only
 * recorded in the result.
 */
#include "tls/certificate_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "system/broken_pipe_guard.h"
#include "system/dial.h"
#include "tls/openssl_error.h"
#include "tls/trust_store.h"

namespace brivane {
namespace {

// Completes the client handshake on the socket by the deadline, whatever the certificate's
// verdict (read afterwards).
Result<void> handshake(SSL* ssl, int fd, const std::string& where, std::chrono::steady_clock::time_point deadline) {
  BrokenPipeGuard no_sigpipe;
  // SSL_get_error also looks at this thread's error queue, so an old entry left there could make a
  // plain wait look like a failure.
  ERR_clear_error();
  for (;;) {
    // Cleared before each attempt, so that a code read after a failure belongs to this SSL_connect
    // and a plain close by the peer reads "EOF".
    ClearSocketError();
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl, rc);
    SocketReady ready = SocketReady::ToRead;
    if (err == SSL_ERROR_WANT_READ) {
      ready = SocketReady::ToRead;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      ready = SocketReady::ToWrite;
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      const int code = LastSocketError();
      return Fail(where + ": " + LowercaseFirstLetter(code != 0 ? SocketErrorText(code) : "EOF"));
    } else {
      return Fail(where + ": " + OpensslErrorText("handshake failure"));
    }
    // Zero means the socket is ready, and the loop calls SSL_connect again, which resumes the
    // handshake where it stopped.
    if (int waited = WaitForSocket(fd, ready, deadline); waited == ETIMEDOUT)
      return Fail(ErrorKind::TimeOut, where + ": i/o timeout");
    else if (waited != 0)
      return Fail(where + ": poll: " + LowercaseFirstLetter(SocketErrorText(waited)));
  }
}

}  // namespace

Result<PresentedCertificate> ProbeServerCertificate(std::string_view address, const TrustStore* trust,
                                                    std::chrono::milliseconds limit) {
  // Taken before the dial, so both share the limit: with 5 s allowed and 2 s spent dialing, the
  // handshake has 3 s left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  TRY_ASSIGN(TcpConnection conn, DialTcp(address, limit));
  const std::string where = "tls handshake with " + std::string(address);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Fail(where + ": " + OpensslErrorText("handshake failure"));
  // The handshake goes on whatever the verdict: the verdict is read afterwards, so that an
  // untrusted certificate can still be shown to the administrator.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (trust) SSL_CTX_set1_cert_store(ctx.get(), trust->Store());
  // SSL_set_fd does not take ownership of the descriptor. conn is declared earlier, so it outlives
  // the SSL object that uses it.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd()) != 1) return Fail(where + ": " + OpensslErrorText("handshake failure"));
  auto host = SplitHostPort(address);
  if (host && !host->host.empty()) {
    // An address is matched against the certificate's IP entries and is not sent as SNI, which
    // carries only DNS names. A host name is sent, so that a server with several certificates can
    // choose, and is then matched.
    if (IsIpAddressLiteral(host->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), host->host.c_str());
      SSL_set1_host(ssl.get(), host->host.c_str());
    }
  }

  TRY(handshake(ssl.get(), conn.fd(), where, deadline));

  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), &X509_free);
  if (!cert) return Fail(where + ": the server presented no certificate");
  const std::string der = CertificateDer(cert.get());
  if (der.empty()) return Fail(where + ": the certificate cannot be encoded");
  PresentedCertificate presented;
  presented.sha1 = ThumbprintSHA1(der);
  presented.sha256 = FingerprintSHA256(der);
  presented.subject = CertificateNameText(X509_get_subject_name(cert.get()));
  presented.issuer = CertificateNameText(X509_get_issuer_name(cert.get()));
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so this result means
  // something only after the null check above.
  long verdict = SSL_get_verify_result(ssl.get());
  presented.verified = trust != nullptr && verdict == X509_V_OK;
  if (!presented.verified)
    presented.verify_error = trust ? X509_verify_cert_error_string(verdict) : "no trusted certificate authorities";
  return presented;
}

}  // namespace brivane
