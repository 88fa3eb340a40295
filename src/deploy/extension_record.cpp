#include "deploy/extension_record.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/broken_pipe_guard.h"
#include "base/dial.h"
#include "base/text.h"
#include "vsphere/http_transport.h"
#include "base/trust_store.h"
#include "base/log.h"
#include "base/openssl_error.h"
#include "deploy/deployer.h"
#include "base/url.h"

namespace brivane {
namespace {

constexpr const char* kLabel = "vCenter Brivane Plugin";
constexpr const char* kSummary =
    "vCenter Brivane plugin allows to manage Brivane with capability to supply automatic provisioning, "
    "snapshots, replicas and many more funcionalities.";
constexpr const char* kEntryCompany = "Marlowick, Inc";
constexpr const char* kEntryType = "vsphere-client-serenity";

Description pluginDescription() { return Description{kLabel, kSummary}; }

std::vector<KeyValue> privilegeLabels() {
  return {
      {"privilege.Marlowick.label", "Brivane"},
      {"privilege.Marlowick.summary", "RBAC privileges for Marlowick vCenter Plugin"},
      {"privilege.Marlowick.Discovery.label", "Add Brivane Host"},
      {"privilege.Marlowick.Discovery.summary", "Enables user to add storage systems"},
      {"privilege.Marlowick.Clones.label", "Clone Brivane Datastore"},
      {"privilege.Marlowick.Clones.summary", "Enables user to clone datastore"},
      {"privilege.Marlowick.Storage.label", "Create Brivane Datastore"},
      {"privilege.Marlowick.Storage.summary", "Enables user to add datastore on Brivane"},
      {"privilege.Marlowick.Modify.label", "Modify Brivane Datastore"},
      {"privilege.Marlowick.Modify.summary", "Enables user to modify datastore on Brivane"},
      {"privilege.Marlowick.Destroy.label", "Destroy Brivane Datastore"},
      {"privilege.Marlowick.Destroy.summary", "Enables user to Destroy datastore on Brivane"},
  };
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Runs the client side of the handshake on the non-blocking socket until it completes, fails or
// the deadline passes. Errors read "<where>: <reason>".
Result<void> CompleteHandshake(SSL* ssl, int fd, std::chrono::steady_clock::time_point deadline,
                               const std::string& where) {
  BrokenPipeGuard no_sigpipe;
  ERR_clear_error();
  for (;;) {
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      std::string why = errno != 0 ? std::strerror(errno) : "EOF";
      why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return Fail(where + ": " + why);
    } else {
      return Fail(where + ": " + OpensslErrorText("handshake failure"));
    }
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(ErrorKind::kTimeOut, where + ": i/o timeout");
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Fail(ErrorKind::kTimeOut, where + ": i/o timeout");
      break;
    }
  }
}

}  // namespace

Result<PresentedCertificate> ProbeServerCertificate(std::string_view address, const TrustStore* trust,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  TRY_ASSIGN(TcpConnection conn, DialTcp(address, limit));
  const std::string where = "tls handshake with " + std::string(address);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Fail(where + ": " + OpensslErrorText("handshake failure"));
  // The handshake goes on whatever the verdict: the verdict is read afterwards, so that an
  // untrusted certificate can still be shown to the administrator.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (trust) SSL_CTX_set1_cert_store(ctx.get(), trust->Store());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd()) != 1) return Fail(where + ": " + OpensslErrorText("handshake failure"));
  auto host = SplitHostPort(address);
  if (host && !host->host.empty()) {
    if (isIpLiteral(host->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), host->host.c_str());
      SSL_set1_host(ssl.get(), host->host.c_str());
    }
  }

  TRY(CompleteHandshake(ssl.get(), conn.fd(), deadline, where));

  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), &X509_free);
  if (!cert) return Fail(where + ": the server presented no certificate");
  const std::string der = CertificateDer(cert.get());
  if (der.empty()) return Fail(where + ": the certificate cannot be encoded");
  PresentedCertificate presented;
  presented.sha1 = ThumbprintSHA1(der);
  presented.sha256 = FingerprintSHA256(der);
  presented.subject = CertificateNameText(X509_get_subject_name(cert.get()));
  presented.issuer = CertificateNameText(X509_get_issuer_name(cert.get()));
  long verdict = SSL_get_verify_result(ssl.get());
  presented.verified = trust != nullptr && verdict == X509_V_OK;
  if (!presented.verified)
    presented.verify_error = trust ? X509_verify_cert_error_string(verdict) : "no trusted certificate authorities";
  return presented;
}

Result<std::string> Deployer::PackageThumbprint(const std::string& package_url, bool from_download_site) {
  const std::string& pinned = settings_.ServerThumbprint;
  const std::string& development = package_trust_.development_thumbprint;
  if (!development.empty()) {
    if (!pinned.empty() && pinned != development)
      return Fail("The development server presents a certificate with the SHA-1 thumbprint " + development +
                  ", but serverThumbprint in vmware.json is " + pinned + "; nothing was registered");
    return development;
  }

  if (!checked_package_url_.empty() && checked_package_url_ == package_url) return checked_thumbprint_;
  TRY_ASSIGN(std::string thumbprint, ReadPackageThumbprint(package_url, from_download_site));
  checked_package_url_ = package_url;
  checked_thumbprint_ = thumbprint;
  return thumbprint;
}

Result<std::string> Deployer::ReadPackageThumbprint(const std::string& package_url, bool from_download_site) {
  const std::string& pinned = settings_.ServerThumbprint;
  auto url = ParseUrl(package_url);
  if (!url || url->host.empty())
    return Fail("The package URL " + Quote(RedactUrl(package_url)) +
                " names no server whose certificate vCenter could pin; nothing was registered");
  std::string scheme = url->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https")
    return Fail("The package URL " + Quote(RedactUrl(package_url)) +
                " is not https: vCenter pins the package server's certificate; nothing was registered");
  const std::string address = url->Port().empty() ? url->host + ":443" : url->host;

  auto presented = ProbeServerCertificate(address, package_trust_.trust_store.get(), timings_.probe_limit);
  if (!presented)
    return Fail("Cannot read the certificate of the package server " + address + ": " + presented.error().message +
                "; nothing was registered, as vCenter needs its thumbprint");
  const std::string details = "subject " + presented->subject + ", issuer " + presented->issuer + ", SHA-256 " +
                              presented->sha256;
  if (!pinned.empty()) {
    if (presented->sha1 != pinned)
      return Fail("The package server " + address + " presents a certificate with the SHA-1 thumbprint " +
                  presented->sha1 + ", but serverThumbprint in vmware.json is " + pinned + " (" + details +
                  "); nothing was registered");
    return presented->sha1;
  }
  if (presented->verified) return presented->sha1;
  if (from_download_site)
    return Fail("The certificate of the package server " + address + " does not verify (" + presented->verify_error +
                "): " + details + ". The download site has a publicly trusted certificate: this is a man in the "
                "middle or a broken trust store; nothing was registered");
  Log->Warn("The certificate of the package server " + address + " does not verify (" +
            presented->verify_error + "): " + details + ", SHA-1 " + presented->sha1 +
            ". Compare them with the server's certificate; serverThumbprint in vmware.json pins it");
  return presented->sha1;
}

Extension Deployer::CreateExtension(const std::string& package_url, const std::string& version,
                                    const std::string& thumbprint) const {
  Extension extension;
  extension.description = pluginDescription();
  extension.key = PLUGIN_KEY;
  extension.company = "Marlowick.Brivane";
  extension.version = version;
  extension.lastHeartbeatTime = clock_.Now();
  extension.taskList = {{"BrivaneCreateDatastoreTask"}, {"BrivaneExpandDatastoreTask"}, {"BrivaneRemoveDatastoreTask"}};
  extension.eventList = {{"brivane-alert", ""}};
  for (const char* id : {"Marlowick.Discovery", "Marlowick.Clones", "Marlowick.Storage", "Marlowick.Modify",
                         "Marlowick.Destroy"})
    extension.privilegeList.push_back({id, "Marlowick"});
  extension.resourceList = {{"en", "auth", privilegeLabels()}};

  ExtensionServerInfo server;
  server.url = package_url;
  server.company = kEntryCompany;
  server.type = kEntryType;
  server.adminEmail = {"string"};
  server.serverThumbprint = thumbprint;
  server.description = pluginDescription();

  ExtensionClientInfo client{version, pluginDescription(), kEntryCompany, kEntryType, package_url};
  extension.server = {std::move(server)};
  extension.client = {std::move(client)};
  return extension;
}

}  // namespace brivane
