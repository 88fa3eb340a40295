// The plug-in's extension record, and the thumbprint vCenter will pin for its package server.
#include <memory>

#include "base/text.h"
#include "base/url.h"
#include "deploy/deployer.h"
#include "logging/log.h"
#include "tls/certificate_probe.h"
#include "tls/trust_store.h"

namespace brivane {
namespace {

constexpr const char* kLabel = "vCenter Brivane Plugin";
constexpr const char* kSummary =
    "vCenter Brivane plugin allows to manage Brivane with capability to supply automatic provisioning, "
    "snapshots, replicas and many more funcionalities.";
constexpr const char* kEntryCompany = "Marlowick, Inc";

Description pluginDescription() { return Description{kLabel, kSummary}; }

// The keys follow the ids that CreateExtension puts in privilegeList: id "Marlowick.Clones" is
// matched by "privilege.Marlowick.Clones.label" and ".summary". The first pair,
// "privilege.Marlowick", names the group those ids share. A privilege added or renamed here has to
// change there too.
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

}  // namespace

// Sources are tried in a fixed order: the development server's thumbprint, the answer remembered
// for the same URL, and last a new probe of the server. Whichever answers, the result is a SHA-1
// thumbprint, which CreateExtension writes into the server entry.
Result<std::string> Deployer::PackageThumbprint(const std::string& package_url, bool from_download_site) {
  const std::string& pinned = settings_.server_thumbprint;
  const std::string& development = package_trust_.development_thumbprint;
  if (!development.empty()) {
    // With both values set, they must be the same string, byte for byte: a difference in letter
    // case or separators alone is a mismatch. Without a pin the development thumbprint is used as
    // it is.
    if (!pinned.empty() && pinned != development)
      return Fail("The development server presents a certificate with the SHA-1 thumbprint " + development +
                  ", but serverThumbprint in vmware.json is " + pinned + "; nothing was registered");
    return development;
  }

  // One URL is remembered, so asking for another replaces it. The empty test keeps an empty
  // package_url from matching a memory not yet filled, which would return an empty thumbprint as a
  // success; ReadPackageThumbprint refuses such a URL instead.
  if (!checked_package_url_.empty() && checked_package_url_ == package_url) return checked_thumbprint_;
  TRY_ASSIGN(std::string thumbprint, ReadPackageThumbprint(package_url, from_download_site));
  // Reached only after a successful read, as TRY_ASSIGN returns on failure: a failed probe is not
  // remembered and the next call probes again.
  checked_package_url_ = package_url;
  checked_thumbprint_ = thumbprint;
  return thumbprint;
}

// The URL is checked before any connection is made. After the probe a configured pin decides
// alone; only without one does the outcome of certificate verification count, and then
// from_download_site chooses between refusal and a warning.
Result<std::string> Deployer::ReadPackageThumbprint(const std::string& package_url, bool from_download_site) {
  const std::string& pinned = settings_.server_thumbprint;
  auto url = ParseUrl(package_url);
  if (!url || url->host.empty())
    return Fail("The package URL " + Quote(RedactUrl(package_url)) +
                " names no server whose certificate vCenter could pin; nothing was registered");
  if (AsciiLower(url->scheme) != "https")
    return Fail("The package URL " + Quote(RedactUrl(package_url)) +
                " is not https: vCenter pins the package server's certificate; nothing was registered");
  const std::string address = url->DialAddress();

  // An error here means that no certificate could be read. One that was read but does not verify
  // is still a result, with verified false and the reason in verify_error, and is judged below.
  auto presented = ProbeServerCertificate(address, package_trust_.trust_store.get(), timings_.probe_limit);
  if (!presented)
    return Fail("Cannot read the certificate of the package server " + address + ": " +
                presented.error().Explained() + "; nothing was registered, as vCenter needs its thumbprint");
  const std::string details = "subject " + presented->subject + ", issuer " + presented->issuer + ", SHA-256 " +
                              presented->sha256;
  // The pin outranks verification both ways: a matching certificate is accepted even if it does
  // not verify, and a verified one is refused if its SHA-1 differs.
  if (!pinned.empty()) {
    if (presented->sha1 != pinned)
      return Fail("The package server " + address + " presents a certificate with the SHA-1 thumbprint " +
                  presented->sha1 + ", but serverThumbprint in vmware.json is " + pinned + " (" + details +
                  "); nothing was registered");
    return presented->sha1;
  }
  if (presented->verified) return presented->sha1;
  // With no pin, an unverified certificate ends the run for the download site, while any other
  // server goes on to the warning below and its thumbprint is still returned.
  if (from_download_site)
    return Fail("The certificate of the package server " + address + " does not verify (" + presented->verify_error +
                "): " + details + ". The download site has a publicly trusted certificate: this is a man in the "
                "middle or a broken trust store; nothing was registered");
  Log->Warn("The certificate of the package server " + address + " does not verify (" +
            presented->verify_error + "): " + details + ", SHA-1 " + presented->sha1 +
            ". Compare them with the server's certificate; serverThumbprint in vmware.json pins it");
  return presented->sha1;
}

// Builds the record in memory and sends nothing, so a dry run can call it too. The version goes
// into both the record and its client entry, and package_url into both the server and client
// entries, so the two sides name the same package.
Extension Deployer::CreateExtension(const std::string& package_url, const std::string& version,
                                    const std::string& thumbprint) const {
  Extension extension;
  extension.description = pluginDescription();
  extension.key = kPluginKey;
  extension.company = "Marlowick.Brivane";
  extension.version = version;
  extension.lastHeartbeatTime = clock_.Now();
  extension.taskList = {{"BrivaneCreateDatastoreTask"}, {"BrivaneExpandDatastoreTask"}, {"BrivaneRemoveDatastoreTask"}};
  extension.eventList = {{"brivane-alert", ""}};
  // Each id needs its label and summary in privilegeLabels, under the same spelling.
  for (const char* id : {"Marlowick.Discovery", "Marlowick.Clones", "Marlowick.Storage", "Marlowick.Modify",
                         "Marlowick.Destroy"})
    extension.privilegeList.push_back({id, "Marlowick"});
  extension.resourceList = {{"en", "auth", privilegeLabels()}};

  ExtensionServerInfo server;
  server.url = package_url;
  server.company = kEntryCompany;
  server.type = kLocalPluginType;
  server.adminEmail = {"string"};
  server.serverThumbprint = thumbprint;
  server.description = pluginDescription();

  // Filled by position, so the order must stay that of the struct's fields: version, description,
  // company, type, URL.
  ExtensionClientInfo client{version, pluginDescription(), kEntryCompany, kLocalPluginType, package_url};
  extension.server = {std::move(server)};
  extension.client = {std::move(client)};
  return extension;
}

}  // namespace brivane
