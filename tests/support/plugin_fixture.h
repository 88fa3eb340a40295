#pragma once
// A VCenterBrivanePlugin on the fake vCenter, the fake clock and a recording Log.
#include <memory>
#include <string>

#include "fake_clock.h"
#include "fake_vcenter.h"
#include "deploy/deployer.h"
#include "recording_log.h"

namespace brivane::fakes {

inline const std::string kIndexUrl = std::string(DEFAULT_SERVER) + "server.json";
inline const std::string kPackageUrl = std::string(DEFAULT_SERVER) + "plugin_2.5.1.zip";
inline const std::string kIndex = R"({"server":{"latest":"2.5.1","url":")" + kPackageUrl + R"("}})";
// The package server's thumbprint, known as in development mode, so that no probe is made; the
// probe's own tests clear it.
inline const std::string kKnownThumbprint = "5E:61:A0:0B:19:D3:42:77:8C:3F:E4:6D:90:21:AB:CD:EF:01:23:45";

struct PluginUnderTest {
  std::shared_ptr<FakeVCenter> vc = std::make_shared<FakeVCenter>();
  FakeClock clock;
  ScopedRecordingLog recording;
  Context ctx;
  VCenterBrivanePlugin plugin;

  PluginUnderTest() {
    auto conf = std::make_shared<ConfFile>();
    conf->Username = "administrator@vsphere.local";
    conf->Password = "Vc-Pa55!";
    conf->Uri = "vcenter.brivane.test";
    conf->Server = DEFAULT_SERVER;
    conf->Keystore = "quillbay";
    conf->Version = "2.4.0";
    plugin.Confs = conf;
    plugin.Client = std::make_unique<FakeVimClient>(vc);
    plugin.Env.clock = &clock;
    plugin.PackageServerThumbprint = kKnownThumbprint;
  }

  ConfFile& conf() { return *plugin.Confs; }
  const std::string& out() const { return recording.log.transcript; }
};

}  // namespace brivane::fakes
