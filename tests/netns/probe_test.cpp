// The package server's certificate: the probe of the package URL's host and port, and the
// thumbprint the extension record may carry (this binary runs in its own network namespace,
// where the download site is 127.0.0.2 and packages.brivane.test 127.0.0.3).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "download_site.h"
#include "net_fixtures.h"
#include "plugin_fixture.h"
#include "tls/certificate_probe.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using fakes::PluginUnderTest;
using fakes::TestCa;
using fakes::TlsServer;

// A plugin that probes, trusting the test CA.
struct ProbingPlugin : PluginUnderTest {
  // Clearing the development thumbprint is what makes the probe run at all: while one is set,
  // PackageThumbprint answers from it without connecting, as DevelopmentServerIsNotProbed shows.
  // The short probe limit keeps the case with a server that never answers from stalling the run.
  explicit ProbingPlugin(const TestCa& ca) {
    package_trust.development_thumbprint.clear();
    package_trust.trust_store = ca.trust;
    timings.probe_limit = 500ms;
  }
};

// Each case sends one URL through PackageThumbprint and compares the result with the SHA-1 of the
// certificate that server really presents. A certificate that does not verify still yields its
// thumbprint here, with one warning, unless the configured pin already matches it.
TEST(PackageThumbprint, VerifiedPinnedOrWarnedAbout) {
  TestCa ca;
  // The IP entry is needed by the case that connects by address; with the DNS name alone that
  // certificate would not cover 127.0.0.3.
  TlsServer trusted("127.0.0.3", 443, ca, "DNS:packages.brivane.test,IP:127.0.0.3");
  // Same address and host name as the server above but a different certificate, so a probe that
  // ignored the URL's port would return the wrong thumbprint.
  TlsServer on_port("127.0.0.3", 8443, ca, "DNS:packages.brivane.test");
  TlsServer self_signed("127.0.0.4", 443);
  // Issued by the trusted CA but for another host, so only the name check can fail here, not the
  // chain.
  TlsServer wrong_name("127.0.0.5", 443, ca, "DNS:elsewhere.brivane.test");
  const std::string trusted_sha1 = ThumbprintSHA1(trusted.der());
  const std::string self_signed_sha1 = ThumbprintSHA1(self_signed.der());

  struct Case {
    const char* name;
    std::string url;
    std::string pinned;
    std::string thumbprint;  // expected
    std::vector<std::string> warned;  // parts of the one WARN line; empty: no line
  } cases[] = {
      {"verified by name", "https://packages.brivane.test/plugin_2.4.0.zip", "", trusted_sha1, {}},
      {"verified by address", "https://127.0.0.3/plugin_2.4.0.zip", "", trusted_sha1, {}},
      {"the URL's own port", "https://packages.brivane.test:8443/brn/plugin_2.4.0.zip", "",
       ThumbprintSHA1(on_port.der()), {}},
      {"scheme in capitals", "HTTPS://packages.brivane.test/plugin_2.4.0.zip", "", trusted_sha1, {}},
      {"self-signed custom server", "https://127.0.0.4/plugin_2.4.0.zip", "", self_signed_sha1,
       {"127.0.0.4:443", "does not verify", "subject CN=127.0.0.4", "issuer CN=127.0.0.4",
        "SHA-256 " + FingerprintSHA256(self_signed.der()), "SHA-1 " + self_signed_sha1, "serverThumbprint"}},
      {"name the certificate does not hold", "https://127.0.0.5/plugin_2.4.0.zip", "",
       ThumbprintSHA1(wrong_name.der()), {"does not verify", "subject CN=127.0.0.5"}},
      {"pinned and matching, unverified", "https://127.0.0.4/plugin_2.4.0.zip", self_signed_sha1, self_signed_sha1,
       {}},
      {"pinned and matching, verified", "https://packages.brivane.test/plugin_2.4.0.zip", trusted_sha1,
       trusted_sha1, {}},
  };
  // A new plugin for each case keeps the pin and the captured output of one case out of the next.
  for (const auto& c : cases) {
    ProbingPlugin t(ca);
    t.conf().server_thumbprint = c.pinned;
    auto thumbprint = t.plugin().PackageThumbprint(c.url, false);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(thumbprint) << c.name << ": " << thumbprint.error().message;
    EXPECT_EQ(*thumbprint, c.thumbprint) << c.name;
    if (c.warned.empty()) {
      EXPECT_EQ(t.out(), "") << c.name;
      continue;
    }
    // The prefix together with the single newline proves that exactly one line was written and
    // that it is a warning.
    EXPECT_TRUE(t.out().starts_with("{Warn: ")) << c.name << ": " << t.out();
    EXPECT_EQ(std::count(t.out().begin(), t.out().end(), '\n'), 1) << c.name << ": " << t.out();
    for (const auto& part : c.warned) EXPECT_NE(t.out().find(part), std::string::npos) << c.name << ": " << part;
  }
  // A host name is sent as the server name, an address is not (the server may still be writing
  // down the last handshake, so only the kinds of names are compared).
  std::vector<std::string> names = trusted.server_names();
  // std::unique drops only adjacent duplicates, so the names are sorted first. With one handshake
  // per case, {"packages.brivane.test", "", "packages.brivane.test", "packages.brivane.test"}
  // becomes {"", "packages.brivane.test"}; the empty entry is what the server records when a
  // client sends no name.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "packages.brivane.test"}));
}

// The counterpart of the test above: these cases must end in an error, apart from the one whose
// error_parts is empty.
TEST(PackageThumbprint, NothingMayBeRegisteredWithoutATrustworthyThumbprint) {
  TestCa ca;
  TlsServer site("127.0.0.2", 443);  // the download site, self-signed: a man in the middle
  TlsServer trusted("127.0.0.3", 443, ca, "DNS:packages.brivane.test");
  // Accepts the connection and holds it open without a reply, so the probe has to end by its own
  // time limit rather than by a refusal or a close.
  TlsServer silent("127.0.0.6", 443, TlsServer::Mode::Silent);
  const std::string trusted_sha1 = ThumbprintSHA1(trusted.der());
  // Twenty well-formed bytes, the length of a SHA-1, so the pin is rejected for its value and not
  // for its shape.
  const std::string other = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";

  struct Case {
    const char* name;
    std::string url;
    // Makes the check stricter: an unverified certificate, which only causes a warning when this
    // is false, is an error when it is true.
    bool from_download_site;
    std::string pinned;
    // Substrings the error message must contain; empty means the call must succeed.
    std::vector<std::string> error_parts;
  } cases[] = {
      {"download site that does not verify", std::string(kDownloadSiteUrl) + "plugin_2.5.1.zip", true, "",
       {fakes::kDownloadHost + ":443 does not verify", "SHA-256 " + FingerprintSHA256(site.der()),
        "man in the middle", "nothing was registered"}},
      {"download site naming another trusted host", "https://packages.brivane.test/plugin_2.5.1.zip", true, "", {}},
      {"pin that does not match", "https://packages.brivane.test/plugin_2.4.0.zip", false, other,
       {"presents a certificate with the SHA-1 thumbprint " + trusted_sha1, "serverThumbprint in vmware.json is " + other,
        "nothing was registered"}},
      {"connection refused", "https://127.0.0.9/plugin_2.4.0.zip", false, "",
       {"Cannot read the certificate of the package server 127.0.0.9:443",
        "dial tcp 127.0.0.9:443: connect: connection refused", "nothing was registered"}},
      {"handshake never answered", "https://127.0.0.6/plugin_2.4.0.zip", false, "",
       {"tls handshake with 127.0.0.6:443: i/o timeout"}},
      {"plain http", "http://packages.brivane.test/plugin_2.4.0.zip", false, "", {"is not https"}},
      {"no host", "plugin_2.4.0.zip", false, "", {"names no server"}},
  };
  for (const auto& c : cases) {
    ProbingPlugin t(ca);
    t.conf().server_thumbprint = c.pinned;
    auto started = std::chrono::steady_clock::now();
    auto thumbprint = t.plugin().PackageThumbprint(c.url, c.from_download_site);
    // Checked before the outcome, so it bounds successes and failures alike. The margin over the
    // 500 ms probe limit leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    if (c.error_parts.empty()) {
      EXPECT_TRUE(thumbprint) << c.name << ": " << thumbprint.error().message;
      continue;
    }
    ASSERT_FALSE(thumbprint) << c.name;
    // Matching parts rather than the whole message leaves the wording around them free to change.
    for (const auto& part : c.error_parts)
      EXPECT_NE(thumbprint.error().message.find(part), std::string::npos)
          << c.name << ": " << part << " not in " << thumbprint.error().message;
  }
}

// With a development thumbprint set, the result comes from that value alone, yet a configured pin
// is still compared with it.
TEST(PackageThumbprint, DevelopmentServerIsNotProbed) {
  TestCa ca;
  ProbingPlugin t(ca);
  t.package_trust.development_thumbprint = fakes::kKnownThumbprint;
  // Nothing listens there: a probe would fail.
  EXPECT_EQ(t.plugin().PackageThumbprint("https://127.0.0.9/plugin_2.4.0.zip", false).value_or(""),
            fakes::kKnownThumbprint);
  // The same plugin is used again, so the second call also shows that a pin set after the first
  // one takes effect.
  t.conf().server_thumbprint = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  auto mismatch = t.plugin().PackageThumbprint("https://127.0.0.9/plugin_2.4.0.zip", false);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message.find(fakes::kKnownThumbprint), std::string::npos) << mismatch.error().message;
  // Covers both calls: neither the accepted thumbprint nor the mismatch writes a log line.
  EXPECT_EQ(t.out(), "");
}

}  // namespace
}  // namespace brivane
