#include "vsphere/soap_messages.h"

#include <string>

#include "base/utc_time.h"

namespace brivane::soap {
namespace {

using std::chrono::system_clock;

class Writer {
 public:
  // Every element below is unqualified and so in the operation's default namespace, urn:vim25.
  void Text(std::string_view name, std::string_view value) {
    Open(name);
    out_ += EscapeXml(value);
    Close(name);
  }
  void OptionalText(std::string_view name, std::string_view value) {
    if (!value.empty()) Text(name, value);
  }
  void Reference(std::string_view name, const ManagedObjectReference& ref) {
    out_ += "<";
    out_ += name;
    out_ += " type=\"";
    out_ += EscapeXml(ref.type);
    out_ += "\">";
    out_ += EscapeXml(ref.value);
    Close(name);
  }
  void Open(std::string_view name) {
    out_ += "<";
    out_ += name;
    out_ += ">";
  }
  void Close(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += ">";
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

std::string envelope(std::string_view operation, const std::string& parameters) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<soapenv:Body><";
  out += operation;
  out += " xmlns=\"";
  out += kNamespace;
  out += "\">";
  out += parameters;
  out += "</";
  out += operation;
  out += "></soapenv:Body></soapenv:Envelope>";
  return out;
}

void writeDescription(Writer& w, std::string_view name, const Description& d) {
  w.Open(name);
  w.Text("label", d.label);
  w.Text("summary", d.summary);
  w.Close(name);
}

// Elements follow the vim25 schema's sequence; optional texts and lists are left out when empty.
void writeExtension(Writer& w, const Extension& e) {
  writeDescription(w, "description", e.description);
  w.Text("key", e.key);
  w.OptionalText("company", e.company);
  w.OptionalText("type", e.type);
  w.Text("version", e.version);
  w.OptionalText("subjectName", e.subjectName);
  for (const auto& s : e.server) {
    w.Open("server");
    w.Text("url", s.url);
    writeDescription(w, "description", s.description);
    w.Text("company", s.company);
    w.Text("type", s.type);
    for (const auto& mail : s.adminEmail) w.Text("adminEmail", mail);
    w.OptionalText("serverThumbprint", s.serverThumbprint);
    w.Close("server");
  }
  for (const auto& c : e.client) {
    w.Open("client");
    w.Text("version", c.version);
    writeDescription(w, "description", c.description);
    w.Text("company", c.company);
    w.Text("type", c.type);
    w.Text("url", c.url);
    w.Close("client");
  }
  for (const auto& t : e.taskList) {
    w.Open("taskList");
    w.Text("taskID", t.taskID);
    w.Close("taskList");
  }
  for (const auto& ev : e.eventList) {
    w.Open("eventList");
    w.Text("eventID", ev.eventID);
    w.OptionalText("eventTypeSchema", ev.eventTypeSchema);
    w.Close("eventList");
  }
  for (const auto& p : e.privilegeList) {
    w.Open("privilegeList");
    w.Text("privID", p.privID);
    w.Text("privGroupName", p.privGroupName);
    w.Close("privilegeList");
  }
  for (const auto& r : e.resourceList) {
    w.Open("resourceList");
    w.Text("locale", r.locale);
    w.Text("module", r.module);
    for (const auto& kv : r.data) {
      w.Open("data");
      w.Text("key", kv.key);
      w.Text("value", kv.value);
      w.Close("data");
    }
    w.Close("resourceList");
  }
  w.Text("lastHeartbeatTime", FormatDateTime(e.lastHeartbeatTime));
}

}  // namespace

std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#xD;"; break;  // a literal one would be read back as "\n"
      default: out += c;
    }
  }
  return out;
}

std::string FormatDateTime(system_clock::time_point time) { return UtcText(time, UtcForm::Milliseconds); }

std::string RetrieveServiceContentRequest() {
  Writer w;
  w.Reference("_this", {"ServiceInstance", "ServiceInstance"});
  return envelope("RetrieveServiceContent", w.Out());
}

std::string LoginRequest(const ManagedObjectReference& session_manager, std::string_view user,
                         std::string_view password, std::string_view locale) {
  Writer w;
  w.Reference("_this", session_manager);
  w.Text("userName", user);
  w.Text("password", password);
  w.OptionalText("locale", locale);
  return envelope("Login", w.Out());
}

std::string LogoutRequest(const ManagedObjectReference& session_manager) {
  Writer w;
  w.Reference("_this", session_manager);
  return envelope("Logout", w.Out());
}

std::string FindExtensionRequest(const ManagedObjectReference& manager, std::string_view key) {
  Writer w;
  w.Reference("_this", manager);
  w.Text("extensionKey", key);
  return envelope("FindExtension", w.Out());
}

std::string UnregisterExtensionRequest(const ManagedObjectReference& manager, std::string_view key) {
  Writer w;
  w.Reference("_this", manager);
  w.Text("extensionKey", key);
  return envelope("UnregisterExtension", w.Out());
}

std::string RegisterExtensionRequest(const ManagedObjectReference& manager, const Extension& extension) {
  Writer w;
  w.Reference("_this", manager);
  w.Open("extension");
  if (!extension.raw_xml.empty())
    w.Out() += extension.raw_xml;
  else
    writeExtension(w, extension);
  w.Close("extension");
  return envelope("RegisterExtension", w.Out());
}

std::string ExtensionListRequest(const ManagedObjectReference& property_collector,
                                 const ManagedObjectReference& manager) {
  Writer w;
  w.Reference("_this", property_collector);
  w.Open("specSet");
  w.Open("propSet");
  w.Text("type", manager.type);
  w.Text("pathSet", "extensionList");
  w.Close("propSet");
  w.Open("objectSet");
  w.Reference("obj", manager);
  w.Close("objectSet");
  w.Close("specSet");
  w.Text("options", "");
  return envelope("RetrievePropertiesEx", w.Out());
}

}  // namespace brivane::soap
