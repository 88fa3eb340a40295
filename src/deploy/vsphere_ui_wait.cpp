// The waits after a change of the registration: for vsphere-ui to start again, and for the
// plug-in inside it to take its settings. Both share one deadline, 20 minutes after the restart
// (or the registration, when vsphere-ui is not restarted).
#include <optional>

#include "base/json_decode.h"
#include "base/text.h"
#include "base/url.h"
#include "deploy/deployer.h"
#include "deploy/restart_and_handoff.h"
#include "logging/log.h"

namespace brivane {
namespace {

constexpr const char* kUploadConfigPath = "/ui/brn/rest/services/upload_config";
constexpr std::string_view kStarted = "STARTED";

std::string minutesText(std::chrono::milliseconds limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + " seconds";
}

// Why the plug-in's endpoint cannot take the settings yet, in a few words for the progress and
// in a sentence for the failure at the deadline.
struct NotThereYet {
  std::string seen;     // "404", "connection refused"
  std::string still;    // what the endpoint still does: "answers 404"
  std::string meaning;  // what that says of the plug-in
  bool expected = false;  // every restart goes through it: news rather than a warning, for a while
};

// Answers that a plug-in not deployed yet, or a vsphere-ui still starting, gives: vCenter's proxy
// answers 503 (or 502, 504) while vsphere-ui is down, and vsphere-ui 404 until the vSphere Client
// has deployed the plug-in. Anything else is an answer of the plug-in itself.
std::optional<NotThereYet> notThereYet(const Error& error) {
  switch (error.kind) {
    case ErrorKind::ConnectionRefused:
      return NotThereYet{"connection refused", "refuses the connection", "vCenter does not serve it"};
    case ErrorKind::ConnectionReset:
    case ErrorKind::EndOfInput:
      return NotThereYet{"connection closed", "closes the connection unanswered", "vCenter does not serve it"};
    case ErrorKind::TimeOut:
      return NotThereYet{"no answer", "gives no answer", "vCenter does not serve it"};
    default:
      break;
  }
  const std::string code = std::to_string(error.http_status);
  switch (error.http_status) {
    case 404:
      return NotThereYet{"plug-in not deployed yet: " + code, "answers " + code,
                         "the vSphere Client did not deploy the plug-in", true};
    case 502:
    case 503:
    case 504:
      return NotThereYet{"vsphere-ui not serving yet: " + code, "answers " + code,
                         "vCenter's proxy finds no running vSphere Client behind it", true};
    default:
      return std::nullopt;
  }
}

// The state a status answer reports ({"value":{"state":"STARTED",...}}); nothing when the body
// does not say, as from an older vCenter or a proxy: that answer counts as vsphere-ui being there.
std::optional<std::string> reportedState(const HttpResponse& answer) {
  auto body = DecodeFirstJsonValue(answer.body);
  if (!body || !body->is_object()) return std::nullopt;
  auto value = body->find("value");
  if (value == body->end() || !value->is_object()) return std::nullopt;
  auto state = value->find("state");
  if (state == value->end() || !state->is_string() || state->get_ref<const std::string&>().empty())
    return std::nullopt;
  // Escaped and cut where it is read: the state reaches a WARN line and the progress at every poll.
  return AnswerExcerpt(state->get_ref<const std::string&>(), kServiceStateTextLimit);
}

// The states vsphere-ui passes through on every restart.
bool expectedState(std::string_view state) { return state == "STOPPED" || state == "STARTING"; }

// A line of a poll: what every restart goes through is news for the first half of the wait; after
// that, and whatever else a poll meets, it wants the administrator's eye.
void logPoll(bool expected, bool early, LogMessage message, std::initializer_list<LogParam> params = {}) {
  if (expected && early)
    Log->Info(std::move(message), params);
  else
    Log->Warn(std::move(message), params);
}

}  // namespace

bool Deployer::inFirstHalf(SteadyTime since, SteadyTime deadline) {
  return clock_.SteadyNow() - since < (deadline - since) / 2;
}

Result<void> Deployer::waitInterrupted() {
  wait_display_->End();
  Log->Print("INTERRUPTED\n");
  return Fail(Interrupted());
}

Result<void> Deployer::WaitForVsphereUi(const Context& ctx, RestClient& rest, SteadyTime since, SteadyTime deadline,
                                        std::string_view what_changed, std::string& last_state) {
  if (ctx.Done()) return Fail(Interrupted());
  Log->Print("[Server] Wait for installation vCenter Brivane Plugin...");
  wait_display_->Begin({since, timings_.settle, deadline - since}, "settling; vsphere-ui restarts");
  // The run's clock ends its sleeps early once an interrupt has cancelled the run's context.
  clock_.SleepFor(timings_.settle);
  const std::string status_url = "https://" + settings_.vcenter_address + kVsphereUiServicePath;
  for (;;) {
    if (ctx.Done()) return waitInterrupted();
    wait_display_->Awaiting("asking vsphere-ui's state");
    auto status = rest.Do(ctx, HttpRequest{"GET", status_url, {}, {}});
    if (!status && ctx.Done()) return waitInterrupted();
    if (!status) {
      // vsphere-ui's restart does not take vCenter's REST API down with it.
      Log->Warn("Failed to get service status", {status.error()});
      wait_display_->Awaiting("vsphere-ui's state unknown");
    } else {
      auto state = reportedState(*status);
      if (!state || *state == kStarted) {
        if (state) last_state = *state;
        break;
      }
      last_state = *state;
      logPoll(expectedState(last_state), inFirstHalf(since, deadline),
              "vsphere-ui is " + last_state + ", not " + std::string(kStarted) + " yet");
      wait_display_->Awaiting("vsphere-ui " + last_state);
    }
    if (clock_.SteadyNow() >= deadline) {
      wait_display_->End();
      Log->Print("ERROR\n");
      const std::string what = last_state.empty()
                                   ? "did not come back within " + minutesText(timings_.status_give_up) +
                                         " of its restart"
                                   : "is still " + last_state + " " + minutesText(timings_.status_give_up) +
                                         " after its restart";
      return Fail("The extension is " + std::string(what_changed) + ", but vsphere-ui " + what +
                  ": check the service on the vCenter appliance (service-control --status vsphere-ui; start it "
                  "with service-control --start vsphere-ui) and its log "
                  "/var/log/vmware/vsphere-ui/logs/vsphere_client_virgo.log, then run the tool again");
    }
    clock_.SleepFor(timings_.poll_pause);
  }
  wait_display_->End();
  Log->Print("OK\n");
  return {};
}

Result<void> Deployer::HandOverSettings(const Context& ctx, RestClient& rest, SteadyTime since, SteadyTime deadline,
                                        std::string_view what_changed, const std::string& vsphere_ui_state) {
  if (ctx.Done()) return Fail(Interrupted());
  Log->Print("Sending config to Brivane vCenter plugin...");
  // Built once: every try sends the same body, vectors included.
  HandOffSettings settings;
  settings.username = settings_.username;
  settings.password = EncryptForPlugin(settings_.password.View(), settings_.encryption_key.View());
  settings.version = settings_.version;
  settings.ip = settings_.vcenter_address;
  settings.keystore = EncryptForPlugin(settings_.keystore_password.View(), settings_.encryption_key.View());
  auto body = MarshalSettings(settings);
  if (!body) {
    Log->Error("Marshal failed:", {body.error()});
    return Fail(std::move(body).error());
  }

  const std::string upload_url = "https://" + settings_.vcenter_address + kUploadConfigPath;
  if (auto parsed = ParseUrl(upload_url); !parsed) {
    Log->Error("Failed to send config to plugin", {parsed.error()});
    return Fail(std::move(parsed).error());
  }
  // A removed plug-in never comes: after an unregistration the settings go out once.
  const bool wait_for_plugin = what_changed == "registered";
  const HttpRequest request{"PUT", upload_url, {}, std::move(*body)};
  wait_display_->Begin({since, {}, deadline - since}, "sending the settings");
  for (;;) {
    if (ctx.Done()) return waitInterrupted();
    auto sent = rest.Do(ctx, request);
    if (sent) break;
    if (ctx.Done()) return waitInterrupted();
    auto not_yet = wait_for_plugin ? notThereYet(sent.error()) : std::nullopt;
    if (!not_yet || clock_.SteadyNow() >= deadline) {
      wait_display_->End();
      Log->Error("Failed to send config to plugin", {sent.error()});
      if (!not_yet) return Fail(std::move(sent).error());
      const std::string head = skip_restart_ ? "vsphere-ui was not restarted, and "
                               : vsphere_ui_state.empty()
                                   ? "vsphere-ui answers, but "
                                   : "vsphere-ui is " + vsphere_ui_state + ", but ";
      const std::string after = skip_restart_ ? " " + minutesText(timings_.status_give_up) + " after the registration"
                                              : " after " + minutesText(timings_.status_give_up);
      return Fail(Error{head + "the plug-in's endpoint still " + not_yet->still + after, ErrorKind::TimeOut,
                        not_yet->meaning + "; run vcenter-brivane -troubleshoot"});
    }
    logPoll(not_yet->expected, inFirstHalf(since, deadline),
            "The plug-in does not take its settings yet (" + not_yet->seen + "); trying again", {sent.error()});
    wait_display_->Awaiting(not_yet->seen);
    clock_.SleepFor(timings_.poll_pause);
    wait_display_->Awaiting("sending the settings");
  }
  wait_display_->End();
  Log->Print("OK\n");
  return {};
}

}  // namespace brivane
