/*
 * Builds the extension record that describes the plug-in to vCenter, including the SHA-1
 * thumbprint of the server the settings name. CreateExtension fills the fixed parts, then has
 * ProbeServerThumbprint dial that server, run a TLS handshake under one deadline and hash the
 * certificate it presents. SIGPIPE is held back for the handshake, because OpenSSL writes to a
 * socket the peer may already have closed. A probe that fails is logged and does not stop the
 * record from being returned.
 */
#include "extension.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dial.h"
#include "log_adapter.h"
#include "plugin.h"
#include "url.h"

namespace brivane {
namespace {

constexpr const char* kLabel = "vCenter Brivane Plugin";
constexpr const char* kSummary =
    "vCenter Brivane plugin allows to manage Brivane with capability to supply automatic provisioning, "
    "snapshots, replicas and many more funcionalities.";
constexpr const char* kEntryCompany = "Marlowick, Inc";
constexpr const char* kEntryType = "vsphere-client-serenity";

Description pluginDescription() { return Description{kLabel, kSummary}; }

// The keys are "privilege.", then a privilege id or the group name, then ".label" or ".summary".
// They have to stay in step with the ids CreateExtension puts in privilegeList.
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

// A peer that closes early must not end the process with SIGPIPE while OpenSSL writes.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before blocking, so the destructor can tell a SIGPIPE that was already waiting from
    // one raised during the handshake.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeBlock() {
    // A signal that was pending beforehand belongs to someone else and is left in place.
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      // The zero timeout makes this a poll: it takes a waiting SIGPIPE and stops as soon as there
      // is none.
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    // Must come after the draining. Unblocking with a SIGPIPE still pending would deliver it at
    // once, and its default action ends the process.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would run the destructor a second time and set the saved mask again at the wrong
  // moment.
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Takes the oldest queued error as the reason and drops the rest, so they cannot be mistaken for
// the cause of a later failure.
std::string opensslReason() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "handshake failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

bool isIpLiteral(const std::string& host) {
  // Sized for the larger IPv6 address, 16 bytes, so the 4 bytes of an IPv4 address fit too.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string ThumbprintSHA1(std::string_view certificate_der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(certificate_der.data()), certificate_der.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Twenty bytes give two digits each and nineteen colons between them, 59 characters. A byte 0x0A
  // is written "0A", with its leading zero.
  text.reserve(SHA_DIGEST_LENGTH * 3 - 1);
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

Result<std::string> ProbeServerThumbprint(std::string_view address, std::chrono::milliseconds limit) {
  // Taken before dialling, so connecting and the handshake share one limit: with 5 s allowed and 2
  // s spent dialling, 3 s remain.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  TRY_ASSIGN(TcpConnection conn, DialTcp(address, limit));
  const std::string where = "tls handshake with " + std::string(address);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Fail(where + ": " + opensslReason());
  // Any certificate is taken: the point is to read it, not to trust it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  // SSL_set_fd does not take over closing the descriptor; conn keeps it and, being declared
  // earlier, outlives ssl.
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd()) != 1) return Fail(where + ": " + opensslReason());
  // The server name extension carries DNS names only, so an IP literal is not sent. A server with
  // several certificates may choose one by this name.
  auto host = SplitHostPort(address);
  if (host && !host->host.empty() && !isIpLiteral(host->host))
    SSL_set_tlsext_host_name(ssl.get(), host->host.c_str());

  SigpipeBlock no_sigpipe;
  // SSL_get_error also looks at this thread's error queue, so an older entry could make a mere
  // wait for data look like a failure.
  ERR_clear_error();
  for (;;) {
    // Cleared so that a nonzero value after SSL_connect comes from this attempt.
    errno = 0;
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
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
      return Fail(where + ": " + opensslReason());
    }
    for (;;) {
      // Recomputed after each interruption, so signals cannot stretch the limit. The cast drops
      // fractions: 0.4 ms left counts as 0 and times out, and poll never gets a negative timeout,
      // which would wait forever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(where + ": i/o timeout");
      pollfd p{conn.fd(), events, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Fail(where + ": i/o timeout");
      break;
    }
  }

  // The get1 call returns a reference of its own, which the unique_ptr has to release.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), &X509_free);
  if (!cert) return std::string();
  // Starting from null makes i2d_X509 allocate the buffer, which is then ours to free, after the
  // hash has read it.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return std::string();
  std::string thumbprint = ThumbprintSHA1(std::string_view(reinterpret_cast<const char*>(der), len));
  OPENSSL_free(der);
  return thumbprint;
}

Extension VCenterBrivanePlugin::CreateExtension(const std::string& package_url, const std::string& version) {
  Extension extension;
  extension.description = pluginDescription();
  extension.key = PLUGIN_KEY;
  extension.company = "Marlowick.Brivane";
  extension.version = version;
  extension.lastHeartbeatTime = Env.clock->Now();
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

  auto base = ParseUrl(Confs->Server);
  if (!base) return extension;

  // The host part keeps any port the settings name, so such an address cannot be reached.
  auto thumbprint = ProbeServerThumbprint(base->host + ":443", Env.timings.probe_limit);
  // Without a thumbprint the server entry is still added, with that field left unset.
  if (thumbprint)
    server.serverThumbprint = *thumbprint;
  else
    Log->Error(thumbprint.error());
  server.description = pluginDescription();

  // Carries the same package URL as the server entry, so the two can be paired by an exact match
  // of their URLs.
  ExtensionClientInfo client{version, pluginDescription(), kEntryCompany, kEntryType, package_url};
  extension.server = {std::move(server)};
  extension.client = {std::move(client)};
  return extension;
}

}  // namespace brivane
