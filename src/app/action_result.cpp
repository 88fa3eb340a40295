#include "app/action_result.h"

#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/text.h"

namespace brivane {
namespace {

using Json = nlohmann::ordered_json;

// The same members as the troubleshoot report's about info, so one script reads both.
Json aboutJson(const std::optional<AboutInfo>& about) {
  if (!about) return nullptr;
  return {{"product", about->name},
          {"version", about->version},
          {"build", about->build},
          {"api_version", about->apiVersion}};
}

Json registeredJson(const std::optional<Extension>& extension) {
  if (!extension) return nullptr;
  const Extension& e = *extension;
  return {{"key", e.key},
          {"version", e.version},
          {"package_url", e.server.empty() ? std::string() : e.server.front().url},
          {"thumbprint", e.server.empty() ? std::string() : e.server.front().serverThumbprint}};
}

Json errorJson(const std::optional<Error>& error) {
  if (!error) return nullptr;
  return {{"kind", ErrorKindName(error->kind)}, {"message", error->message}, {"reason", error->reason}};
}

}  // namespace

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Failure:
      return "failure";
    case ErrorKind::Closed:
      return "closed";
    case ErrorKind::Cancelled:
      return "interrupted";
    case ErrorKind::EndOfInput:
      return "end_of_input";
    case ErrorKind::TimeOut:
      return "time_out";
    case ErrorKind::ConnectionRefused:
      return "connection_refused";
    case ErrorKind::ConnectionReset:
      return "connection_reset";
    case ErrorKind::Fault:
      return "fault";
    case ErrorKind::UntrustedCertificate:
      return "untrusted_certificate";
    case ErrorKind::RedirectRefused:
      return "redirect_refused";
    case ErrorKind::AlreadyRegistered:
      return "already_registered";
    case ErrorKind::Settings:
      return "settings";
    case ErrorKind::LoginRefused:
      return "login_refused";
    case ErrorKind::NameNotResolved:
      return "name_not_resolved";
  }
  return "failure";
}

std::string RenderActionResultJson(const ActionResult& result) {
  const ActionOutcome& outcome = result.outcome;
  Json out;
  out["format_version"] = 1;
  out["tool_version"] = BRIVANE_TOOL_VERSION;
  out["action"] = result.action;
  out["dry_run"] = result.dry_run;
  out["result"] = result.error ? "failed" : "ok";
  out["changed"] = outcome.changed;
  out["vcenter"] = {{"address", result.vcenter_address},
                    {"username", result.username},
                    {"about", aboutJson(result.about)}};
  out["registered"] = registeredJson(outcome.registered);
  out["removed"] = Json::array();
  for (const Extension& e : outcome.removed) out["removed"].push_back({{"key", e.key}, {"version", e.version}});
  out["restart"] = outcome.restarts_vsphere_ui;
  out["steps"] = {{"registered", outcome.did_register},
                  {"restarted", outcome.restarted},
                  {"settings_handed_over", outcome.settings_handed_over}};
  out["error"] = errorJson(result.error);
  out["duration_ms"] = result.duration.count();
  // As the troubleshoot report: ASCII alone, so that no character from vCenter acts on the
  // terminal the document is shown on, and invalid UTF-8 replaced rather than failing the document.
  return out.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
}

std::string DryRunPlanText(const ActionOutcome& outcome) {
  std::string out;
  for (const Extension& e : outcome.removed)
    out += "[Dry run] Would remove the extension " + EscapeText(e.key) + " version " + EscapeText(e.version) + "\n";
  if (const auto& e = outcome.registered) {
    out += "[Dry run] Would register the extension " + EscapeText(e->key) + " version " + EscapeText(e->version);
    if (!e->server.empty())
      out += ", package " + EscapeText(e->server.front().url) + ", thumbprint " +
             EscapeText(e->server.front().serverThumbprint);
    out += "\n";
  }
  if (outcome.removed.empty() && !outcome.registered) {
    out += "[Dry run] Nothing is registered: nothing would be removed and vsphere-ui would not be restarted\n";
  } else if (outcome.restarts_vsphere_ui) {
    out += "[Dry run] Would restart vsphere-ui, wait for it and hand the plug-in its settings\n";
  } else {
    // An action with something to change restarts vsphere-ui unless -no-restart says otherwise.
    out += "[Dry run] Would leave vsphere-ui running (-no-restart)\n";
  }
  out += "[Dry run] Nothing was changed\n";
  return out;
}

}  // namespace brivane
