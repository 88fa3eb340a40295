#pragma once
// The troubleshoot report: what vCenter holds and whether the plug-in can deploy, as checks
// marked passed, failed, warning or information, grouped in sections. Gathered by
// GatherReport (gather.h), shown by the renderers (render.h).
#include <optional>
#include <string>
#include <vector>

namespace brivane {

enum class Mark {
  Pass,  // the check holds
  Fail,  // a problem that stops the plug-in or the tool: the line says what to do
  Warn,  // works today, but needs attention: the line says what to do
  Info,  // what was found, no verdict
};

struct CheckLine {
  std::string id;  // stable name of the check, e.g. "vcenter.login"
  Mark mark = Mark::Info;
  std::string text;    // what was checked or found, one line
  std::string detail;  // why, when there is more to say (an error's explained text)
  std::string action;  // what to do about it (failures and warnings)
};

// A passed check, an information line, and a failed check or a warning with why and what to do.
CheckLine PassedCheck(std::string id, std::string text);
CheckLine InformationLine(std::string id, std::string text);
CheckLine FailedCheck(std::string id, std::string text, std::string detail, std::string action);
CheckLine WarningCheck(std::string id, std::string text, std::string detail, std::string action);

struct ReportSection {
  std::string id;     // stable: "vcenter", "registrations", "package", "vsphere_ui", "package_source"
  std::string title;  // for people
  std::vector<CheckLine> checks;
};

// vCenter's about info, from the service content.
struct VcenterAbout {
  std::string product;
  std::string version;
  std::string build;
  std::string api_version;
};

struct RegisteredClient {
  std::string url;
  std::string version;
  std::string type;
  std::string company;
};

struct RegisteredServer {
  std::string url;
  std::string type;
  std::string company;
  std::string thumbprint;
};

// An extension of the product as vCenter holds it.
struct Registration {
  std::string key;
  std::string version;
  std::string company;
  std::string label;
  std::string last_heartbeat;  // UTC, ISO 8601; empty when vCenter keeps none
  std::vector<RegisteredClient> clients;
  std::vector<RegisteredServer> servers;
};

struct TroubleshootReport {
  std::string tool_version;
  std::string generated_at;     // UTC, ISO 8601
  std::string vcenter_address;  // as the settings give it
  std::string username;
  std::string package_server;  // the download base of the settings
  std::optional<VcenterAbout> about;
  // Empty also when the list could not be read; the registrations section says which.
  std::vector<Registration> registrations;
  std::vector<ReportSection> sections;

  // Whether any check failed: the run then ends with status 3.
  bool HasProblem() const;
  int Count(Mark mark) const;
};

}  // namespace brivane
