#include "deploy/restart_and_handoff.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <utility>

#include "download_site.h"
#include "logging/wait_display.h"
#include "plugin_fixture.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::PluginUnderTest;
using fakes::Script;

const std::string kBase = "https://vcenter.brivane.test";
const std::string kRestart = "POST " + kBase + "/rest/vcenter/services/vsphere-ui/restart";
const std::string kStatus = "GET " + kBase + "/rest/vcenter/services/vsphere-ui";
const std::string kUpload = "PUT " + kBase + "/ui/brn/rest/services/upload_config";
const std::string kOpening =
    "[Server] IMPORTANT: you should be sure that the vCenter server has an Internet connection to the following "
    "address: https://" BRIVANE_DOWNLOAD_HOST "\n"
    "[Server] Restarting the vCenter UI service (vsphere-ui)\n";

std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  if (text.ends_with("==")) pad = 2;
  else if (text.ends_with("=")) pad = 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decrypts with the openssl command, independently of the code under test.
std::string OpensslDecrypt(const std::string& encoded, const std::string& key) {
  std::string sealed = Base64Decode(encoded);
  if (sealed.size() < 16) return "<too short>";
  char path[] = "/tmp/brivane-cfb-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<no temp file>";
  close(fd);
  std::ofstream(path, std::ios::binary) << sealed.substr(16);
  std::string cipher = "aes-" + std::to_string(key.size() * 8) + "-cfb";
  std::string command = "openssl enc -d -" + cipher + " -K " + Hex(key) + " -iv " + Hex(sealed.substr(0, 16)) +
                        " -in " + path;
  std::string plain;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) plain.append(buf, n);
    if (pclose(p) != 0) plain = "<openssl failed>";
  }
  unlink(path);
  return plain;
}

TEST(Encrypt, OpensslDecryptsWhatItSeals) {
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {"Vc-Pa55!", kDefaultEncryptionKey},
      {"x", kDefaultEncryptionKey},
      {"pässwörd ✓ 密码", kDefaultEncryptionKey},
      {std::string(100, 'k'), kDefaultEncryptionKey},
      {"quillbay", "0123456789abcdef01234567"},
      {"quillbay", "0123456789abcdef0123456789abcdef"},
  };
  const std::regex base64("[A-Za-z0-9+/]*={0,2}");
  for (const auto& c : cases) {
    fakes::ScopedRecordingLog log;
    std::string sealed = EncryptForPlugin(c.text, c.key);
    EXPECT_EQ(sealed.size(), 4 * ((16 + c.text.size() + 2) / 3)) << c.text;
    EXPECT_TRUE(std::regex_match(sealed, base64)) << sealed;
    EXPECT_EQ(Base64Decode(sealed).size(), 16 + c.text.size()) << c.text;
    EXPECT_EQ(OpensslDecrypt(sealed, c.key), c.text) << "key of " << c.key.size() << " bytes";
    EXPECT_EQ(log.log.transcript, "");
  }
}

TEST(Encrypt, EachCallDrawsAFreshVector) {
  std::string a = EncryptForPlugin("Vc-Pa55!", kDefaultEncryptionKey);
  std::string b = EncryptForPlugin("Vc-Pa55!", kDefaultEncryptionKey);
  EXPECT_NE(a, b);
  EXPECT_NE(Base64Decode(a).substr(0, 16), Base64Decode(b).substr(0, 16));
}

TEST(Encrypt, EmptyInputOrUnusableKeyGivesEmptyText) {
  fakes::ScopedRecordingLog log;
  EXPECT_EQ(EncryptForPlugin("", kDefaultEncryptionKey), "");
  EXPECT_EQ(EncryptForPlugin("secret", ""), "");
  EXPECT_EQ(log.log.transcript, "") << "empty input is not a failure";
  EXPECT_EQ(EncryptForPlugin("secret", "short"), "");
  EXPECT_EQ(EncryptForPlugin("secret", std::string(17, 'k')), "");
  EXPECT_EQ(log.log.transcript,
            "{Error: Failed to create cipher [crypto/aes: invalid key size 5]}\n"
            "{Error: Failed to create cipher [crypto/aes: invalid key size 17]}\n");
}

TEST(MarshalSettings, CompactObjectInFieldOrderWithOneLineFeed) {
  struct Case {
    HandOffSettings settings;
    std::string body;
  } cases[] = {
      {{"administrator@vsphere.local", "UEFTUw==", "2.4.0", "vcenter.brivane.test", ""},
       R"({"username":"administrator@vsphere.local","password":"UEFTUw==","version":"2.4.0",)"
       R"("ip":"vcenter.brivane.test","keystore":""})"
       "\n"},
      {{"<ops&admin>", "", "", "", ""},
       R"({"username":"<ops&admin>","password":"","version":"","ip":"","keystore":""})"
       "\n"},
      {{"quote\" back\\ tab\t nl\n bell\x07", "", "", "", ""},
       R"({"username":"quote\" back\\ tab\t nl\n bell\u0007","password":"","version":"","ip":"","keystore":""})"
       "\n"},
      {{"Jörg", "", "", "", ""},
       "{\"username\":\"J\xc3\xb6rg\",\"password\":\"\",\"version\":\"\",\"ip\":\"\",\"keystore\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    auto body = MarshalSettings(c.settings);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, c.body);
  }
}

TEST(MarshalSettings, TextThatIsNotUtf8CannotBeWritten) {
  auto body = MarshalSettings({"admin\xff", "", "", "", ""});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message.find("invalid UTF-8"), std::string::npos) << body.error().message;
}

TEST(RestartAndWait, RestartsWaitsAndHandsOverTheSettings) {
  PluginUnderTest t;
  t.conf().username = "<ops&admin>";
  auto done = t.plugin().RestartAndWait(t.ctx);
  ASSERT_TRUE(done) << done.error().message;

  EXPECT_EQ(t.out(), kOpening +
                         "[Server] Wait for installation vCenter Brivane Plugin...OK\n"
                         "Sending config to Brivane vCenter plugin...OK\n");
  EXPECT_EQ(t.vc->calls, (std::vector<std::string>{"NewRestClient", "REST Login <ops&admin>", "REST " + kRestart,
                                                   "REST " + kStatus, "REST " + kUpload, "REST Logout"}));
  EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::milliseconds>{180s});

  const HttpRequest& restart = t.vc->rest_requests[0];
  EXPECT_EQ(restart.body, "");
  const std::string& body = t.vc->rest_requests.back().body;
  const std::regex shape(
      R"re(\{"username":"<ops&admin>","password":"([A-Za-z0-9+/=]+)","version":"2\.4\.0",)re"
      R"re("ip":"vcenter\.brivane\.test","keystore":"([A-Za-z0-9+/=]+)"\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body, m, shape)) << body;
  EXPECT_EQ(OpensslDecrypt(m[1], kDefaultEncryptionKey), "Vc-Pa55!");
  EXPECT_EQ(OpensslDecrypt(m[2], kDefaultEncryptionKey), "quillbay");
  EXPECT_EQ(t.out().find("Vc-Pa55!"), std::string::npos);
  EXPECT_EQ(t.out().find(kDefaultEncryptionKey), std::string::npos);
}

// A dry run's client refuses what would change vCenter, whichever path asks for it.
TEST(RestartAndWait, InADryRunNothingThatChangesVcenterIsSent) {
  PluginUnderTest t;
  t.vc->Register(kPluginKey, "2.0");
  t.plugin().DryRun(true);
  auto done = t.plugin().RestartAndWait(t.ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "a dry run changes nothing in vCenter: " + kRestart + " was not sent");
  EXPECT_EQ(t.vc->calls, (std::vector<std::string>{"NewRestClient", "REST Login administrator@vsphere.local",
                                                   "REST Logout"}));
  EXPECT_EQ(t.vc->registered.size(), 1u);
}

TEST(RestartAndWait, PollsEveryTenSecondsUntilTheServiceAnswers) {
  PluginUnderTest t;
  t.vc->rest[kStatus] =
      Script{Fail("connection refused"), Answer(503), Fail("connection reset by peer"), Answer(200, "<html>")};
  ASSERT_TRUE(t.plugin().RestartAndWait(t.ctx));

  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::milliseconds>{180s, 10s, 10s, 10s}));
  EXPECT_EQ(t.vc->Count("REST GET"), 4u);
  EXPECT_EQ(t.out(), kOpening +
                         "[Server] Wait for installation vCenter Brivane Plugin..."
                         "{Warn: Failed to get service status [connection refused]}\n"
                         "{Warn: Failed to get service status [" + kStatus + ": 503 Service Unavailable]}\n"
                         "{Warn: Failed to get service status [connection reset by peer]}\n"
                         "OK\n"
                         "Sending config to Brivane vCenter plugin...OK\n");
}

TEST(RestartAndWait, GivesUpTwentyMinutesAfterTheRestart) {
  struct Case {
    const char* what_changed;
    Result<HttpResponse> status;
    std::string said;  // how the failure names what vsphere-ui did
    std::string last_line;
  } cases[] = {
      {"registered", Answer(503), "did not come back within 20 minutes of its restart",
       "{Warn: Failed to get service status [" + kStatus + ": 503 Service Unavailable]}\nERROR\n"},
      {"unregistered", Answer(503), "did not come back within 20 minutes of its restart",
       "{Warn: Failed to get service status [" + kStatus + ": 503 Service Unavailable]}\nERROR\n"},
      {"registered", Answer(200, R"({"value":{"state":"STARTING","health":"DEGRADED"}})"),
       "is still STARTING 20 minutes after its restart", "{Warn: vsphere-ui is STARTING, not STARTED yet}\nERROR\n"},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    t.vc->rest[kStatus] = Script{c.status};
    auto waited = t.plugin().RestartAndWait(t.ctx, c.what_changed);
    ASSERT_FALSE(waited) << c.what_changed;
    EXPECT_TRUE(waited.error().message.starts_with(std::string("The extension is ") + c.what_changed +
                                                   ", but vsphere-ui " + c.said))
        << waited.error().message;
    EXPECT_NE(waited.error().message.find("service-control --status vsphere-ui"), std::string::npos);
    // The settle time and the polls 10 s apart fill the 20 minutes after the restart.
    EXPECT_EQ(t.clock.Slept(), 20min) << c.what_changed;
    EXPECT_EQ(t.vc->Count("REST GET"), 103u) << c.what_changed;
    EXPECT_EQ(t.vc->Count("REST PUT"), 0u) << "no hand-off to a service that is not there";
    EXPECT_TRUE(t.out().ends_with(c.last_line)) << t.out().substr(t.out().size() - 200);
  }
}

TEST(RestartAndWait, WaitsUntilVsphereUiReportsItHasStarted) {
  PluginUnderTest t;
  auto state = [](const char* name) {
    return Answer(200, std::string(R"({"value":{"name_key":"cis.vsphere-ui.ServiceName","state":")") + name +
                           R"(","health":"HEALTHY"}})");
  };
  t.vc->rest[kStatus] = Script{state("STOPPED"), Answer(503), state("STARTING"), state("STARTED")};
  ASSERT_TRUE(t.plugin().RestartAndWait(t.ctx));
  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::milliseconds>{180s, 10s, 10s, 10s}));
  EXPECT_EQ(t.out(), kOpening +
                         "[Server] Wait for installation vCenter Brivane Plugin..."
                         "{Info: vsphere-ui is STOPPED, not STARTED yet}\n"
                         "{Warn: Failed to get service status [" + kStatus + ": 503 Service Unavailable]}\n"
                         "{Info: vsphere-ui is STARTING, not STARTED yet}\n"
                         "OK\n"
                         "Sending config to Brivane vCenter plugin...OK\n");
}

// What every restart goes through is an INFO line for the first half of the 20 minutes; later,
// and whatever else a poll meets, a WARN line.
TEST(RestartAndWait, ExpectedStatesAreInfoUntilHalfTheWaitIsGone) {
  auto state = [](const char* name) { return Answer(200, std::string(R"({"value":{"state":")") + name + "\"}}"); };
  const Error refused{"connection refused by vcenter.brivane.test:443", ErrorKind::ConnectionRefused};
  const Error reset{"connection reset", ErrorKind::ConnectionReset};
  struct Case {
    const char* name;
    bool restarts;
    std::string polled;  // the request whose answer is under test
    Result<HttpResponse> answer;
    std::chrono::seconds at;  // when that answer comes, after the restart (or the registration)
    const char* level;
  } cases[] = {
      {"STOPPED", true, kStatus, state("STOPPED"), 3min, "Info"},
      {"STARTING, a second before half the wait", true, kStatus, state("STARTING"), 9min + 59s, "Info"},
      {"STARTING at half the wait", true, kStatus, state("STARTING"), 10min, "Warn"},
      {"STOPPED late", true, kStatus, state("STOPPED"), 15min, "Warn"},
      {"any other state", true, kStatus, state("STOPPING"), 3min, "Warn"},
      {"status poll failed", true, kStatus, Answer(503), 3min, "Warn"},
      {"status poll refused", true, kStatus, Fail(refused), 3min, "Warn"},
      {"plug-in not deployed", true, kUpload, Answer(404), 3min, "Info"},
      {"proxy 502", true, kUpload, Answer(502), 4min, "Info"},
      {"proxy 503, a second before half the wait", true, kUpload, Answer(503), 9min + 59s, "Info"},
      {"proxy 504", true, kUpload, Answer(504), 5min, "Info"},
      {"404 at half the wait", true, kUpload, Answer(404), 10min, "Warn"},
      {"503 late", true, kUpload, Answer(503), 19min, "Warn"},
      {"hand-off refused", true, kUpload, Fail(refused), 3min, "Warn"},
      {"hand-off reset", true, kUpload, Fail(reset), 3min, "Warn"},
      {"-no-restart: 404 soon after the registration", false, kUpload, Answer(404), 1min, "Info"},
      {"-no-restart: 404 late", false, kUpload, Answer(404), 11min, "Warn"},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.timings.settle = 0s;
    t.vc->rest[c.polled] = Script{c.answer, c.polled == kStatus ? state("STARTED") : Answer(200)};
    // The answer under test comes at its time; the clock stands still otherwise.
    t.vc->on_rest = [&, first = true](const HttpRequest& request) mutable {
      if (request.method + " " + request.url == c.polled && std::exchange(first, false)) t.clock.Advance(c.at);
    };
    t.plugin().SkipRestart(!c.restarts);
    ASSERT_TRUE(t.plugin().RestartAndWait(t.ctx)) << c.name;
    const std::string other = std::string(c.level) == "Info" ? "{Warn: " : "{Info: ";
    EXPECT_EQ(t.out().find(other), std::string::npos) << c.name << "\n" << t.out();
    EXPECT_NE(t.out().find(std::string("{") + c.level + ": "), std::string::npos) << c.name << "\n" << t.out();
  }
}

TEST(RestartAndWait, AnAnswerWithoutAReadableStateMeansVsphereUiIsBack) {
  for (const char* body : {"", "<html>up</html>", "[]", R"({"value":null})", R"({"value":{"health":"HEALTHY"}})",
                           R"({"value":{"state":7}})", R"({"value":{"state":""}})", R"({"state":"STOPPED"})"}) {
    PluginUnderTest t;
    t.vc->rest[kStatus] = Script{Answer(200, body)};
    ASSERT_TRUE(t.plugin().RestartAndWait(t.ctx)) << body;
    EXPECT_EQ(t.vc->Count("REST GET"), 1u) << body;
    EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::milliseconds>{180s}) << body;
  }
}

// What the plug-in's endpoint answers while vsphere-ui starts or the vSphere Client has not
// deployed the plug-in yet: tried again 10 s later. Anything else ends the hand-off at once.
TEST(RestartAndWait, HandOffTriesAgainWhileThePluginIsNotThere) {
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    std::string seen;  // empty: not tried again
    const char* level = "Info";  // of the line of each try, early in the wait
  } cases[] = {
      {"404", Answer(404), "plug-in not deployed yet: 404"},
      {"502", Answer(502), "vsphere-ui not serving yet: 502"},
      {"503", Answer(503), "vsphere-ui not serving yet: 503"},
      {"504", Answer(504), "vsphere-ui not serving yet: 504"},
      {"refused", Fail(Error{"connection refused by vcenter.brivane.test:443", ErrorKind::ConnectionRefused}),
       "connection refused", "Warn"},
      {"reset", Fail(Error{"connection reset", ErrorKind::ConnectionReset}), "connection closed", "Warn"},
      {"closed unanswered", Fail(Error{"empty reply", ErrorKind::EndOfInput}), "connection closed", "Warn"},
      {"time-out", Fail(Error{"no complete answer within 60 s", ErrorKind::TimeOut}), "no answer", "Warn"},
      {"400", Answer(400, "bad keystore"), ""},
      {"401", Answer(401), ""},
      {"500", Answer(500), ""},
      {"refused by the proxy's rules", Fail(Error{"redirect refused", ErrorKind::RedirectRefused}), ""},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.vc->rest[kUpload] = Script{c.answer, c.answer, Answer(200)};
    auto done = t.plugin().RestartAndWait(t.ctx);
    const std::string waiting = "[Server] Wait for installation vCenter Brivane Plugin...OK\n"
                                "Sending config to Brivane vCenter plugin...";
    if (c.seen.empty()) {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(t.vc->Count("REST PUT"), 1u) << c.name;
      EXPECT_EQ(t.out(), kOpening + waiting + "{Error: Failed to send config to plugin [" + done.error().message +
                             "]}\n")
          << c.name;
      continue;
    }
    ASSERT_TRUE(done) << c.name << ": " << done.error().message;
    EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::milliseconds>{180s, 10s, 10s})) << c.name;
    const std::string line =
        std::string("{") + c.level + ": The plug-in does not take its settings yet (" + c.seen + "); trying again [";
    EXPECT_TRUE(t.out().starts_with(kOpening + waiting + line)) << c.name << "\n" << t.out();
    EXPECT_TRUE(t.out().ends_with("]}\nOK\n")) << t.out();
    // The same body on every try: built, and encrypted, once.
    ASSERT_EQ(t.vc->rest_requests.size(), 5u) << c.name;
    EXPECT_EQ(t.vc->rest_requests[2].body, t.vc->rest_requests[4].body) << c.name;
    EXPECT_EQ(t.vc->rest_requests[3].body, t.vc->rest_requests[4].body) << c.name;
  }
}

TEST(RestartAndWait, HandOffGivesUpAtTheDeadlineAndSaysWhatItSaw) {
  struct Case {
    Result<HttpResponse> answer;
    std::string message;
    std::string reason;
  } cases[] = {
      {Answer(404), "vsphere-ui is STARTED, but the plug-in's endpoint still answers 404 after 20 minutes",
       "the vSphere Client did not deploy the plug-in; run vcenter-brivane -troubleshoot; the extension "
       "com.brivane.brn is registered and vsphere-ui restarted, but the plug-in did not receive its settings: run "
       "vcenter-brivane -upgrade to finish"},
      {Fail(Error{"refused", ErrorKind::ConnectionRefused}),
       "vsphere-ui is STARTED, but the plug-in's endpoint still refuses the connection after 20 minutes",
       "vCenter does not serve it; run vcenter-brivane -troubleshoot; the extension com.brivane.brn is registered "
       "and vsphere-ui restarted, but the plug-in did not receive its settings: run vcenter-brivane -upgrade to "
       "finish"},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.vc->rest[kStatus] = Script{Answer(200, R"({"value":{"state":"STARTED"}})")};
    t.vc->rest[kUpload] = Script{c.answer};
    auto done = t.plugin().RestartAndWait(t.ctx);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_EQ(done.error().reason, c.reason);
    // One deadline for the whole wait: 20 minutes after the restart, the settle time included.
    EXPECT_EQ(t.clock.Slept(), 20min);
    EXPECT_EQ(t.vc->Count("REST PUT"), 103u);
    EXPECT_TRUE(t.out().ends_with("{Error: Failed to send config to plugin [" +
                                  (c.answer ? kUpload + ": 404 Not Found" : std::string("refused")) + "]}\n"))
        << t.out().substr(t.out().size() - 300);
  }
}

TEST(RestartAndWait, TimeTakenByTheRequestsCountsTowardsTheDeadline) {
  // Every try takes the whole minute a REST request may take: far fewer fit in the 20 minutes.
  PluginUnderTest t;
  t.vc->rest[kUpload] = Script{Answer(404)};
  t.vc->on_rest = [&t](const HttpRequest&) { t.clock.Advance(60s); };
  ASSERT_FALSE(t.plugin().RestartAndWait(t.ctx));
  // The deadline is 20 minutes after the restart's answer; the poll after the settle time ends
  // 4 minutes after it, then each try takes 60 s and a pause 10 s: the 14th ends past the deadline.
  EXPECT_EQ(t.vc->Count("REST PUT"), 14u);
}

TEST(RestartAndWait, AfterAnUnregistrationTheSettingsGoOutOnce) {
  PluginUnderTest t;
  t.vc->rest[kUpload] = Script{Answer(404), Answer(200)};
  auto done = t.plugin().RestartAndWait(t.ctx, "unregistered");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kUpload + ": 404 Not Found");
  EXPECT_NE(done.error().reason.find("which a removed plug-in does not need"), std::string::npos);
  EXPECT_EQ(t.vc->Count("REST PUT"), 1u);
}

TEST(RestartAndWait, WithoutTheRestartOnlyTheHandOffWaits) {
  PluginUnderTest t;
  t.vc->rest[kUpload] = Script{Answer(404), Answer(200)};
  t.plugin().SkipRestart(true);
  ASSERT_TRUE(t.plugin().RestartAndWait(t.ctx));
  EXPECT_EQ(t.vc->calls, (std::vector<std::string>{"NewRestClient", "REST Login administrator@vsphere.local",
                                                   "REST " + kUpload, "REST " + kUpload, "REST Logout"}));
  EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::milliseconds>{10s});
  EXPECT_TRUE(t.out().starts_with(
      "[Server] IMPORTANT: you should be sure that the vCenter server has an Internet connection to the following "
      "address: https://" BRIVANE_DOWNLOAD_HOST "\n"
      "[Server] vsphere-ui is not restarted (-no-restart): the vSphere Client deploys the plug-in by itself\n"
      "Sending config to Brivane vCenter plugin...{Info: The plug-in does not take its settings yet"))
      << t.out();
  EXPECT_TRUE(t.out().ends_with("OK\n")) << t.out();

  PluginUnderTest never;
  never.vc->rest[kUpload] = Script{Answer(404)};
  never.plugin().SkipRestart(true);
  auto done = never.plugin().RestartAndWait(never.ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "vsphere-ui was not restarted, and the plug-in's endpoint still answers 404 20 minutes after the "
            "registration");
  EXPECT_EQ(done.error().reason,
            "the vSphere Client did not deploy the plug-in; run vcenter-brivane -troubleshoot; the extension "
            "com.brivane.brn is registered, but the plug-in did not receive its settings: run vcenter-brivane "
            "-upgrade to finish");
  EXPECT_EQ(never.clock.Slept(), 20min);
}

// The waits tell the display what they wait for, and take it off before the line's "OK".
TEST(RestartAndWait, TheDisplayFollowsTheWait) {
  struct RecordingDisplay final : WaitDisplay {
    std::vector<std::string> events;
    std::vector<std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration>> bounds;
    void Begin(WaitTimes times, std::string what) override {
      events.push_back("begin " + what);
      bounds.push_back({times.settle, times.give_up});
    }
    void Awaiting(std::string what) override { events.push_back(what); }
    void End() override { events.push_back("end"); }
  } display;
  PluginUnderTest t;
  t.vc->rest[kStatus] = Script{Answer(200, R"({"value":{"state":"STARTING"}})"), Answer(200)};
  t.vc->rest[kUpload] = Script{Answer(404), Answer(200)};
  t.plugin().ShowWaitsOn(display);
  ASSERT_TRUE(t.plugin().RestartAndWait(t.ctx));
  EXPECT_EQ(display.events,
            (std::vector<std::string>{"begin settling; vsphere-ui restarts", "asking vsphere-ui's state",
                                      "vsphere-ui STARTING", "asking vsphere-ui's state", "end",
                                      "begin sending the settings", "plug-in not deployed yet: 404",
                                      "sending the settings", "end"}));
  // Both waits count from the restart: the settle first, and one deadline 20 minutes after it.
  using Bounds = std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration>;
  EXPECT_EQ(display.bounds, (std::vector<Bounds>{{180s, 20min}, {0s, 20min}}));
}

TEST(RestartAndWait, RestartAnswers) {
  Error eof{"unexpected EOF", ErrorKind::EndOfInput};
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    std::string error;  // empty: the wait follows
  } cases[] = {
      {"204", Answer(204), ""},
      {"200 empty", Answer(200), ""},
      {"200 blank", Answer(200, " \r\n"), ""},
      {"200 object", Answer(200, R"({"value":{"state":"STARTING"}})"), ""},
      {"202 null", Answer(202, "null"), ""},
      {"connection ended after the request", Fail(eof), ""},
      {"200 not JSON", Answer(200, "restarting"), "parse error"},
      {"200 array", Answer(200, "[]"), "type must be object, but is array"},
      {"200 value not an object", Answer(200, R"({"value":"ok"})"), "type must be object, but is string"},
      {"500", Answer(500), kRestart + ": 500 Internal Server Error"},
      {"400", Answer(400, "  bad request body\n"), "400 Bad Request:   bad request body\n"},
      {"no answer", Fail("dial tcp 127.0.0.1:443: connect: connection refused"),
       "dial tcp 127.0.0.1:443: connect: connection refused"},
  };
  for (auto& c : cases) {
    PluginUnderTest t;
    t.vc->rest[kRestart] = Script{c.answer};
    auto done = t.plugin().RestartAndWait(t.ctx);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().message;
      EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::milliseconds>{180s}) << c.name;
      EXPECT_EQ(t.vc->Count("REST PUT"), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_NE(done.error().message.find(c.error), std::string::npos) << c.name << ": " << done.error().message;
    EXPECT_EQ(t.out(), kOpening + "{Error: Failed to restart vsphere-ui service [" + done.error().message + "]}\n")
        << c.name;
    EXPECT_TRUE(t.clock.sleeps.empty()) << c.name;
    EXPECT_EQ(t.vc->Count("REST GET") + t.vc->Count("REST PUT"), 0u) << c.name;
  }
}

TEST(RestartAndWait, SessionRefusedEndsBeforeTheRestart) {
  PluginUnderTest t;
  t.vc->rest_login_fault = Error{"POST https://vcenter.brivane.test/rest/com/vmware/cis/session: 401 Unauthorized"};
  auto done = t.plugin().RestartAndWait(t.ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, t.vc->rest_login_fault->message);
  EXPECT_EQ(t.out(), kOpening + "{Error: Failed to get vmware session [" + done.error().message + "]}\n");
  EXPECT_EQ(t.vc->Count("REST POST"), 0u);
}

// The REST session ends with the restart and the hand-off, whichever step they end at.
TEST(RestartAndWait, TheRestSessionIsLoggedOutAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void(PluginUnderTest&)> arrange;
    bool succeeds;
    bool logged_in;
  } cases[] = {
      {"done", [](PluginUnderTest&) {}, true, true},
      {"without the restart", [](PluginUnderTest& t) { t.plugin().SkipRestart(true); }, true, true},
      {"restart refused", [](PluginUnderTest& t) { t.vc->rest[kRestart] = Script{Answer(500)}; }, false, true},
      {"vsphere-ui never back", [](PluginUnderTest& t) { t.vc->rest[kStatus] = Script{Answer(503)}; }, false, true},
      {"settings refused", [](PluginUnderTest& t) { t.vc->rest[kUpload] = Script{Answer(500)}; }, false, true},
      {"no session to end", [](PluginUnderTest& t) { t.vc->rest_login_fault = Error{"401 Unauthorized"}; }, false,
       false},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    c.arrange(t);
    EXPECT_EQ(bool(t.plugin().RestartAndWait(t.ctx)), c.succeeds) << c.name;
    EXPECT_EQ(t.vc->Count("REST Logout"), c.logged_in ? 1u : 0u) << c.name;
    if (c.logged_in) {
      EXPECT_EQ(t.vc->calls.back(), "REST Logout") << c.name;
    }
  }
}

TEST(RestartAndWait, UnusableKeyOrEmptyKeystoreLeavesMembersEmptyAndStillHandsOver) {
  struct Case {
    const char* name;
    std::string key;
    std::string keystore;
    std::string log_lines;
    bool password_empty;
  } cases[] = {
      {"empty keystore", kDefaultEncryptionKey, "", "", false},
      {"short key", "short", "quillbay",
       "{Error: Failed to create cipher [crypto/aes: invalid key size 5]}\n"
       "{Error: Failed to create cipher [crypto/aes: invalid key size 5]}\n",
       true},
      {"short key, empty keystore", "short", "", "{Error: Failed to create cipher [crypto/aes: invalid key size 5]}\n",
       true},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    t.conf().encryption_key = c.key;
    t.conf().keystore_password = c.keystore;
    ASSERT_TRUE(t.plugin().RestartAndWait(t.ctx)) << c.name;
    auto body = nlohmann::json::parse(t.vc->rest_requests.back().body);
    EXPECT_EQ(body["keystore"], "") << c.name;
    EXPECT_EQ(body["password"].get<std::string>().empty(), c.password_empty) << c.name;
    EXPECT_EQ(t.out(), kOpening +
                           "[Server] Wait for installation vCenter Brivane Plugin...OK\n"
                           "Sending config to Brivane vCenter plugin..." + c.log_lines + "OK\n")
        << c.name;
  }
}

TEST(RestartAndWait, SettingsThatCannotBeWrittenAreNotSent) {
  PluginUnderTest t;
  t.conf().username = "admin\xff";
  auto done = t.plugin().RestartAndWait(t.ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(t.out(), kOpening +
                         "[Server] Wait for installation vCenter Brivane Plugin...OK\n"
                         "Sending config to Brivane vCenter plugin...{Error: Marshal failed: [" +
                         done.error().message + "]}\n");
  EXPECT_EQ(t.vc->Count("REST PUT"), 0u);
}

}  // namespace
}  // namespace brivane
