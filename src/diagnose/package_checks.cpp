/*
 * Judges whether a plug-in package can be fetched and deployed, either for a client URL that a
 * registration holds or for the source the settings name. Both checks settle a package URL, read
 * the server's certificate through NetworkProbe, compare or judge it, then fetch the first bytes
 * under the trust that step settled. The order matters: the GET needs to know how to trust the
 * server, so a step that leaves nothing to go on ends the section with the lines gathered so far.
 * Failures become lines of the returned section, not errors to the caller.
 */
#include "diagnose/package_checks.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "deploy/package_source.h"

namespace brivane {
namespace {

// The local file header that opens a zip with at least one entry. An empty archive starts with
// other bytes (PK\x05\x06) and so counts as no zip here.
constexpr std::string_view kZipSignature = "PK\x03\x04";

// "host:port" of an https URL; an error when the URL names no https server.
Result<std::string> serverAddress(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed || parsed->host.empty() || AsciiLower(parsed->scheme) != "https")
    return Fail("not an https URL with a host");
  return parsed->DialAddress();
}

// The certificate the server of an https URL presents.
Result<PresentedCertificate> presentedCertificate(NetworkProbe& network, const std::string& url) {
  // A URL that is not https returns its error here, before the network is touched. The callers
  // report it under the same TLS check as a server that does not answer.
  TRY_ASSIGN(std::string address, serverAddress(url));
  return network.Certificate(address);
}

// The first bytes as people can read them: printable ASCII kept, the rest as \xNN.
std::string firstBytesText(std::string_view body) {
  std::string out;
  // At most eight bytes are shown, and a shorter body gives what it has. The loop variable is
  // unsigned because a plain char of 0x80 or more could be negative, and the shift below would
  // then index outside kHex.
  for (unsigned char c : body.substr(0, 8)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // One byte becomes four characters, high half first: 0x1F gives \x1F, from index 1 and then
      // index 15. A body of "<html>" and a line feed therefore reads <html>\x0A.
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out.empty() ? "(nothing)" : out;
}

// The GET of the first bytes: 200 or 206, and a body that starts as a zip does.
void checkDownload(const Context& ctx, NetworkProbe& network, const std::string& id, const std::string& url,
                   const std::string& thumbprint, const std::string& action, ReportSection& section) {
  // The URL and the server's reason phrase as lines show text from outside: escaped.
  const std::string shown_url = EscapeText(url);
  auto answer = network.FetchStart(ctx, url, thumbprint);
  // No answer means no status and no body, so the section gets the download failure alone and no
  // zip line.
  if (!answer) {
    section.checks.push_back(FailedCheck(id + ".download",
                                         "The package cannot be downloaded from " + shown_url,
                                         answer.error().Explained(), action));
    return;
  }
  const std::string answered = "The package URL " + shown_url + " answers " + EscapeText(answer->status_text);
  // The probe asks for a byte range. A server that honours it answers 206, one that ignores it
  // answers 200 with the file from its start, and both begin with the bytes the zip check needs.
  if (answer->status != 200 && answer->status != 206) {
    section.checks.push_back(FailedCheck(id + ".download", answered, "", action));
    return;
  }
  // The download line passes before the body is looked at, so an HTML page served with status 200
  // gives a passed download followed by a failed zip check.
  section.checks.push_back(PassedCheck(id + ".download", answered));
  if (!answer->body.starts_with(kZipSignature))
    section.checks.push_back(FailedCheck(id + ".zip", "What " + shown_url + " serves is not a zip package",
                                         "it starts with " + firstBytesText(answer->body),
                                         "Serve the plug-in's zip package at that URL"));
  else
    section.checks.push_back(PassedCheck(id + ".zip", "The package is a zip file"));
}

// Adds one line and never stops the caller: a bad version form does not keep the server and the
// package from being checked too.
void checkVersionForm(const std::string& version, ReportSection& section) {
  if (IsDottedNumericVersion(version))
    section.checks.push_back(
        PassedCheck("package.version", "Version " + version + " has the form the vSphere Client accepts"));
  else
    section.checks.push_back(
        FailedCheck("package.version",
                    "Version " + Quote(version) +
                        " is not numbers separated by dots: the vSphere "
                        "Client does not deploy it",
                    "",
                    "Set Version in vmware.json (or -version) to a version such as 2.4.1, then "
                    "reinstall with -upgrade"));
}

// The thumbprint a registration pins for a client URL: its server entry of the same URL, else
// its first.
std::string registeredThumbprint(const Registration& registration, const std::string& url) {
  // URLs are compared as exact text, so a difference in letter case or a trailing slash is no
  // match. With duplicates the first entry wins.
  for (const auto& server : registration.servers)
    if (server.url == url) return server.thumbprint;
  // Empty when the registration has no server entry at all; the caller shows that as "(none)".
  return registration.servers.empty() ? "" : registration.servers.front().thumbprint;
}

// The download index through vCenter's plain requests, as the install reads it.
Result<IndexEntry> readIndex(const Context& ctx, VimClient& vcenter, const std::string& index_url) {
  // Filled from inside the response callback through the reference capture. It is read only after
  // TRY has let a successful request through.
  IndexEntry entry;
  TRY(vcenter.Do(ctx, IndexRequest(index_url), [&](const HttpResponse& answer) -> Result<void> {
    if (answer.status != 200) return Fail("GET " + index_url + ": " + EscapeText(answer.status_text));
    TRY_ASSIGN(entry, DecodeIndex(answer.body));
    return {};
  }));
  // An answer can decode and still lack a field. Refusing it here means the caller gets a URL to
  // probe and a version to show whenever this succeeds.
  if (entry.url.empty() || entry.latest.empty()) return Fail("the index names no version or no package URL");
  return entry;
}

// The package server's certificate judged as the install judges it: serverThumbprint pins it;
// otherwise it must verify, which the download site's always must. Gives how the package GET
// trusts the server: the pinned thumbprint, or empty for the trust store (a certificate that
// verifies); nothing when the install would refuse the server.
std::optional<std::string> judgeSourceCertificate(const Settings& settings,
                                                  const PresentedCertificate& presented,
                                                  bool from_download_site, ReportSection& section) {
  const std::string& pinned = settings.server_thumbprint;
  const std::string details = "subject " + presented.subject + ", issuer " + presented.issuer;
  // The pin is compared as text with the thumbprint the server presents. A mismatch is final: a
  // certificate that verifies against the trust store does not make up for it.
  if (!pinned.empty() && presented.sha1 != pinned) {
    section.checks.push_back(FailedCheck("source.certificate",
                                         "The package server presents the SHA-1 thumbprint " +
                                             presented.sha1 + ", but serverThumbprint in vmware.json is " +
                                             pinned,
                                         details,
                                         "Set serverThumbprint to the certificate the server presents, after "
                                         "comparing it with the server's own"));
    return std::nullopt;
  }
  // A pin that is set here has matched, since the mismatch returned above. A matching pin is
  // enough even when the certificate does not verify, for the download site as well.
  if (!pinned.empty() || presented.verified) {
    section.checks.push_back(PassedCheck(
        "source.certificate", "The package server's certificate is trusted (SHA-1 " + presented.sha1 + ")"));
    // Gives the matched pin, or the empty string when no pin is set and the certificate verified.
    // That empty string is an answer, to use the trust store, and differs from nullopt, which
    // refuses the server.
    return pinned;
  }
  // From here on no pin is set and the certificate does not verify. For the download site that is
  // a failure; a custom server gets only a warning below.
  if (from_download_site) {
    section.checks.push_back(
        FailedCheck("source.certificate", "The download site's certificate does not verify",
                    presented.verify_error + "; " + details,
                    "The download site has a publicly trusted certificate: check this machine's "
                    "trust store and any proxy that intercepts TLS"));
    return std::nullopt;
  }
  section.checks.push_back(WarningCheck("source.certificate",
                                        "The package server's certificate does not verify (" +
                                            presented.verify_error +
                                            "); an install pins its SHA-1 thumbprint " + presented.sha1,
                                        details,
                                        "Compare it with the server's certificate, then pin it with "
                                        "serverThumbprint in vmware.json or trust its CA with caFile"));
  // Handing back the thumbprint just seen lets the package GET go on against this same
  // certificate, so the report still says whether the package is there.
  return presented.sha1;
}

}  // namespace

ReportSection CheckRegisteredPackage(const Context& ctx, NetworkProbe& network,
                                     const Registration& registration, const RegisteredClient& client) {
  const std::string shown_url = EscapeText(client.url);  // vCenter's texts, escaped as lines show them
  ReportSection section{"package", "Package of " + EscapeText(registration.key) + " at " + shown_url, {}};
  checkVersionForm(client.version, section);
  // Shared by the TLS, thumbprint and download advice, so that they name the same remedy. The
  // download text uses it mid-sentence, hence the lowercased first letter there.
  const std::string reinstall =
      "Reinstall with -upgrade so that the registration names the package server as it "
      "is now";
  auto presented = presentedCertificate(network, client.url);
  // Without a certificate there is nothing to compare with the registration and no thumbprint to
  // pin the GET to, so the section ends here.
  if (!presented) {
    section.checks.push_back(
        FailedCheck("package.tls", "The package server of " + shown_url + " gives no TLS answer",
                    presented.error().Explained(), "Start the package server, or if it moved: " + reinstall));
    return section;
  }
  // The raw value is kept for the comparison; the escaped copy, or "(none)", is only for display.
  // Comparing the display text could report a mismatch that comes from the escaping alone.
  const std::string registered = registeredThumbprint(registration, client.url);
  const std::string shown_registered = registered.empty() ? "(none)" : EscapeText(registered);
  // A mismatch does not end the section. The GET below pins the presented thumbprint, not the
  // registered one, so a missing package is reported in the same run.
  if (presented->sha1 != registered) {
    section.checks.push_back(FailedCheck(
        "package.thumbprint",
        "The package server presents the SHA-1 thumbprint " + presented->sha1 + ", not the registered " +
            shown_registered + ": the vSphere Client will not deploy the plug-in",
        "subject " + presented->subject + ", issuer " + presented->issuer,
        reinstall + " (it pins the certificate presented now)"));
  } else {
    section.checks.push_back(PassedCheck(
        "package.thumbprint", "The package server presents the registered thumbprint " + shown_registered));
  }
  // Fetched as vCenter would fetch it once the thumbprint matches.
  checkDownload(ctx, network, "package", client.url, presented->sha1,
                "Put the package back at that URL, or " + LowercaseFirstLetter(reinstall), section);
  return section;
}

ReportSection CheckPackageSource(const Context& ctx, const Settings& settings, VimClient& vcenter,
                                 NetworkProbe& network) {
  const PackageSource source(settings.package_server, settings.version);
  const bool from_download_site = source.FromDownloadSite();
  ReportSection section{"package_source", "Package source " + source.Base(), {}};
  // Holds for a custom server, whose version and URL follow from the settings. For the download
  // site the index replaces both fields below.
  IndexEntry entry{settings.version, source.NamedPackageUrl()};
  if (from_download_site) {
    auto index = readIndex(ctx, vcenter, source.IndexAddress());
    // Without the index there is no package URL to probe, so neither the certificate nor the
    // download is checked.
    if (!index) {
      section.checks.push_back(FailedCheck("source.index",
                                           "The download index " + source.IndexAddress() + " does not load",
                                           index.error().Explained(),
                                           "Check that this machine reaches https://" BRIVANE_DOWNLOAD_HOST
                                           " (firewall, proxy); vCenter needs to reach it too"));
      return section;
    }
    section.checks.push_back(PassedCheck("source.index", "The download index loads"));
    entry = *index;
  }
  // What the download index names comes from outside: escaped as lines show it.
  const std::string latest = EscapeText(entry.latest), shown_url = EscapeText(entry.url);
  section.checks.push_back(
      InformationLine("source.latest", (from_download_site ? "Latest version " : "Version of the settings ") +
                                           latest + ", package " + shown_url));
  // Built once for both the TLS and the download failure. With a custom server and version 2.4.1
  // it begins "Put plugin_2.4.1.zip on the server".
  const std::string action = from_download_site
                                 ? "Try again later, or name a package server in vmware.json (Server)"
                                 : "Put plugin_" + latest +
                                       ".zip on the server, or correct "
                                       "Server and Version in vmware.json";
  // The probes take the unescaped entry.url; shown_url is for the report's lines and could name
  // another address once escaped.
  auto presented = presentedCertificate(network, entry.url);
  if (!presented) {
    section.checks.push_back(FailedCheck("source.tls",
                                         "The package server of " + shown_url + " gives no TLS answer",
                                         presented.error().Explained(), action));
    return section;
  }
  auto thumbprint = judgeSourceCertificate(settings, *presented, from_download_site, section);
  // Tests whether the optional holds a value, not whether the text is empty: an empty thumbprint
  // still leads to the GET, while a refused server skips it.
  if (thumbprint) checkDownload(ctx, network, "source", entry.url, *thumbprint, action, section);
  return section;
}

}  // namespace brivane
