/*
 * Settles the address under which this machine is reached, then serves server.json and one package
 * over HTTPS until stopped. CreateServer checks the version, takes the address from GetLocalIP and
 * hands back a Server; Serve then loads the certificate, records its thumbprint, builds the HTTPS
 * server and blocks in its Run. Meanwhile other threads can call the remaining methods, which
 * share the thumbprint, the listening flag and the server pointer with Serve under server_mutex_.
 */
#include "devserver/development_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "devserver/development_certificate.h"
#include "devserver/https_package_server.h"
#include "logging/log.h"
#include "system/file_io.h"
#include "tls/certificate_text.h"

namespace brivane {
namespace {

constexpr const char* kExampleHostName = "devbox.example.com";

Result<std::size_t> readStandardInput(char* buffer, std::size_t size) {
  auto n = ReadSome(kStandardInput, buffer, size);
  if (!n) return Fail(std::string("read /dev/stdin: ") + std::strerror(n.error()));
  return *n;
}

// Everything up to and including the first line feed, or up to the end of input. Read a byte at
// a time, so that later prompts still find the rest of the input. failed: the input ended before
// a line feed, or could not be read.
struct TypedLine {
  std::string text;
  bool failed = false;
};

TypedLine readHostLine(const HostSources& sources) {
  TypedLine line;
  for (;;) {
    char c = 0;
    auto n = sources.read(&c, 1);
    if (!n || *n == 0) {
      // What was typed before the input ended stays in text, so GetLocalIP logs the failure and
      // still returns it.
      line.failed = true;
      return line;
    }
    line.text.push_back(c);
    if (c == '\n') return line;
  }
}

// Dotted decimal when the entry is an IPv4 interface address (with a mask, not loopback).
std::optional<std::string> usableIPv4(const InterfaceAddress& entry) {
  if (!entry.has_netmask) return std::nullopt;
  const std::vector<std::uint8_t>& ip = entry.ip;
  std::size_t start;
  if (ip.size() == 4) {
    start = 0;
  } else if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
             ip[10] == 0xFF && ip[11] == 0xFF) {
    start = 12;
  } else {
    return std::nullopt;
  }
  if (ip[start] == 127) return std::nullopt;
  return std::to_string(ip[start]) + "." + std::to_string(ip[start + 1]) + "." + std::to_string(ip[start + 2]) +
         "." + std::to_string(ip[start + 3]);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// ---- Server record ----

HostSources HostSources::System() { return {InterfaceAddresses, readStandardInput}; }

std::string GetLocalIP(const HostSources& sources) {
  auto addresses = sources.addresses();
  if (!addresses) {
    Log->Error(addresses.error());
    // A failed listing counts as an empty one, which leads on to the prompt.
    addresses = std::vector<InterfaceAddress>{};
  }
  std::string chosen;
  for (const InterfaceAddress& entry : *addresses) {
    auto text = usableIPv4(entry);
    // Comparing text is enough: an octet ends at 255, so nothing but a dot can follow "10.246".
    if (text && text->starts_with("10.246")) chosen = *text;  // the last match wins
  }
  if (!chosen.empty()) {
    Log->Print("Using host IP: " + chosen + "\n");
    return chosen;
  }
  Log->Print(std::string("Failed to find ipv4 address, enter desired host address or hostname (e.g. 192.168.0.153 or ") +
             kExampleHostName + "): ");
  TypedLine line = readHostLine(sources);
  if (line.text.empty() || line.failed) Log->Error("Failed to read host");
  return line.text;
}

Result<void> ValidatePluginVersion(std::string_view version) {
  // "1.2.3" passes, "1.2..3" and "1/2" do not. Bytes from 0x80 up are not control characters here.
  bool bad = version.find('/') != std::string_view::npos || version.find('\\') != std::string_view::npos ||
             version.find("..") != std::string_view::npos ||
             std::any_of(version.begin(), version.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
  if (bad) return Fail("Invalid plugin version: " + Quote(version));
  return {};
}

std::shared_ptr<Server> CreateServer(const std::string& version) {
  return CreateServer(version, HostSources::System());
}

std::shared_ptr<Server> CreateServer(const std::string& version, const HostSources& sources) {
  // Checked before the address is sought, so that nobody is prompted for a server that cannot be
  // made.
  if (auto valid = ValidatePluginVersion(version); !valid) {
    Log->Error(valid.error());
    return nullptr;
  }
  // Trimming takes off the line feed that a typed line still carries; a blank line thus becomes
  // empty and gives no server.
  std::string address = TrimSpace(GetLocalIP(sources));
  if (address.empty()) return nullptr;
  auto server = std::make_shared<Server>();
  server->URL = address;
  server->Version = version;
  return server;
}

Result<void> Server::Serve(const Context& ctx) {
  // Version is a public field and may have changed since CreateServer checked it.
  TRY(ValidatePluginVersion(Version));
  TRY_ASSIGN(CertificateAndKey identity, LoadOrCreateCertificate(URL));
  {
    const std::string der = CertificateDer(identity.certificate.get());
    if (der.empty()) return Fail("the server certificate cannot be encoded");
    std::lock_guard lock(server_mutex_);
    thumbprint_ = ThumbprintSHA1(der);
  }
  std::vector<Route> routes = {{"/server.json", "server.json", false}};
  // Version 1.2.0 gives the file plugin_1.2.0.zip and the route /plugin_1.2.0.zip.
  std::string filename = "plugin_" + Version + ".zip";
  std::string route = "/" + filename;
  Log->Print("Registering plugin route: " + route + " for file: " + filename + "\n");
  routes.push_back({route, filename, true});
  TRY_ASSIGN(std::shared_ptr<HttpsPackageServer> https, HttpsPackageServer::Build(identity, std::move(routes), limits));
  {
    // Published before Run, so that Shutdown can reach the server from another thread. The lock
    // must be gone by the time Run calls markListening, which takes the same mutex.
    std::lock_guard lock(server_mutex_);
    server = https;
  }
  return https->Run(ctx, [this] { markListening(); });
}

void Server::markListening() {
  {
    // Set under the mutex, so that a waiter cannot miss the change between testing the flag and
    // going to sleep.
    std::lock_guard lock(server_mutex_);
    listening_ = true;
  }
  listening_changed_.notify_all();
}

std::string Server::CertificateThumbprint() const {
  std::lock_guard lock(server_mutex_);
  return thumbprint_;
}

bool Server::WaitUntilListening(std::chrono::milliseconds limit) {
  std::unique_lock lock(server_mutex_);
  // Returns at once when the flag is already set. A Serve that fails earlier notifies nobody, so
  // the wait then lasts the full limit.
  return listening_changed_.wait_for(lock, limit, [this] { return listening_; });
}

Result<void> Server::Shutdown(const Context& ctx) {
  std::shared_ptr<HttpsPackageServer> https;
  {
    std::lock_guard lock(server_mutex_);
    // The copy keeps the server alive while its Shutdown waits without server_mutex_, leaving the
    // other methods free to run.
    https = server;
  }
  if (!https) return {};
  return https->Shutdown(ctx);
}

}  // namespace brivane
