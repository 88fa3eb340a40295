#pragma once
// A Deployer on the fake vCenter, the fake clock and a recording Log.
#include <memory>
#include <optional>
#include <string>

#include "deploy/deployer.h"
#include "fake_clock.h"
#include "fake_vcenter.h"
#include "recording_log.h"

namespace brivane::fakes {

inline const std::string kIndexUrl = std::string(kDownloadSiteUrl) + "server.json";
inline const std::string kPackageUrl = std::string(kDownloadSiteUrl) + "plugin_2.5.1.zip";
inline const std::string kIndex = R"({"server":{"latest":"2.5.1","url":")" + kPackageUrl + R"("}})";
// The package server's thumbprint, known as in development mode, so that no probe is made; the
// probe's own tests clear it.
inline const std::string kKnownThumbprint = "5E:61:A0:0B:19:D3:42:77:8C:3F:E4:6D:90:21:AB:CD:EF:01:23:45";

struct PluginUnderTest {
  std::shared_ptr<FakeVCenter> vc = std::make_shared<FakeVCenter>();
  FakeClock clock;
  ScopedRecordingLog recording;
  Context ctx;
  // What the deployer is built from at its first use: a test arranges them before that. The
  // deployer reads the settings where they are, so they may change later too.
  Settings settings;
  Clock* deployer_clock = &clock;
  Timings timings;
  PackageServerTrust package_trust{nullptr, kKnownThumbprint};
  bool logged_in = true;  // false: the login failed, so the deployer has no client

  PluginUnderTest() {
    settings.username = "administrator@vsphere.local";
    settings.password = "Vc-Pa55!";
    settings.vcenter_address = "vcenter.brivane.test";
    settings.package_server = kDownloadSiteUrl;
    settings.keystore_password = "quillbay";
    settings.version = "2.4.0";
  }

  Deployer& plugin() {
    if (!deployer_)
      deployer_.emplace(settings, logged_in ? std::make_unique<FakeVimClient>(vc) : nullptr, *deployer_clock,
                        timings, package_trust);
    return *deployer_;
  }
  Settings& conf() { return settings; }
  const std::string& out() const { return recording.log.transcript; }

 private:
  std::optional<Deployer> deployer_;
};

}  // namespace brivane::fakes
