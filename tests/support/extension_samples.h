/*
 * Builds one richly filled sample record and turns a record into the JSON expected after a round
 * trip through the server. A test registers the result of FullExtension, then compares what the
 * Python side printed with ExpectedJson of the same record. The expected value is derived from the
 * record, not stored as text, so changing a sample value changes both sides together. The key
 * names and the null or empty-list choices in ExpectedJson are fixed here and must follow what the
 * script prints.
 */
#pragma once
// An extension record with every field filled, and the JSON form in which VMware's Python SDK
// shows it (tests/support/pyvmomi_*.py), for comparing what the client wrote with what pyvmomi read.
#include <nlohmann/json.hpp>

#include <string>

#include "base/build_config.h"
#include "vsphere/soap_messages.h"
#include "vsphere/vim_types.h"

namespace brivane::samples {

using soap::FormatDateTime;
using soap::ParseDateTime;
using std::chrono::system_clock;

// There is no fallback for text that does not parse, so pass only well-formed date-time literals.
inline system_clock::time_point Time(std::string_view text) { return ParseDateTime(text).value(); }

// Every field filled, with texts that need escaping and that are easy to mix up.
inline Extension FullExtension() {
  Extension e;
  // In XML text, & and < must be escaped, and so must the > of "]]>". The quotes and the accented
  // letter check that other characters come through unchanged.
  e.description = {"vCenter Brivane Plugin", "label & <summary> \"quoted\" 'single' ]]> é"};
  e.key = "com.brivane.brn";
  e.company = "Marlowick.Brivane";
  e.type = "com.vmware.vim.extension";
  e.version = "2.4.1";
  e.subjectName = "CN=brivane, O=Marlowick";
  // The macro must expand to a string literal, since it is joined to its neighbours at compile
  // time. The & in the query needs escaping too.
  e.server.push_back({"https://" BRIVANE_DOWNLOAD_HOST "/plugin/brn/plugin_2.4.1.zip?a=1&b=2",
                      {"server label", "server summary"},
                      "Marlowick, Inc",
                      "vsphere-client-serenity",
                      {"string", "ops@brivane.example"},
                      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:00"});
  // The fields are positional and ordered differently from the server entry: here the version
  // comes first and the URL last.
  e.client.push_back({"2.4.1", {"client label", "client summary"}, "Marlowick, Inc", "vsphere-client-serenity",
                      "https://" BRIVANE_DOWNLOAD_HOST "/plugin/brn/plugin_2.4.1.zip"});
  e.taskList = {{"BrivaneCreateDatastoreTask"}, {"BrivaneExpandDatastoreTask"}, {"BrivaneRemoveDatastoreTask"}};
  // The schema is markup carried as a string, so it has to arrive as text and not as nested
  // elements.
  e.eventList = {{"brivane-alert", "<EventType><eventTypeID>x</eventTypeID></EventType>"}};
  e.privilegeList = {{"Marlowick.Discovery", "Marlowick"}, {"Marlowick.Destroy", "Marlowick"}};
  // An XML parser turns a literal CR LF into a single LF, so this value survives only if the
  // carriage return is written as a character reference.
  e.resourceList.push_back({"en", "auth", {{"privilege.Marlowick.label", "Brivane"}, {"b.second", "line\r\nbreak"}}});
  // Same module and key as the English entry with another value, so swapped or merged locales show
  // up.
  e.resourceList.push_back({"de", "auth", {{"privilege.Marlowick.label", "Brivane DE"}}});
  e.lastHeartbeatTime = Time("2026-12-15T16:50:00.123Z");
  return e;
}

inline nlohmann::json DescriptionJson(const Description& d) { return {{"label", d.label}, {"summary", d.summary}}; }

// The extension as pyvmomi prints it (tests/support/pyvmomi_register_extension.py).
inline nlohmann::json ExpectedJson(const Extension& e) {
  // An empty string stands for an unset field and is expected as null, not as "".
  auto optional = [](const std::string& s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); };
  nlohmann::json j;
  j["description"] = DescriptionJson(e.description);
  j["key"] = e.key;
  j["company"] = optional(e.company);
  j["type"] = optional(e.type);
  j["version"] = e.version;
  j["subjectName"] = optional(e.subjectName);
  // Starting from an explicit array makes an empty list compare as [] and not as null.
  j["server"] = nlohmann::json::array();
  for (const auto& s : e.server)
    j["server"].push_back({{"url", s.url},
                           {"description", DescriptionJson(s.description)},
                           {"company", s.company},
                           {"type", s.type},
                           {"adminEmail", s.adminEmail},
                           {"serverThumbprint", optional(s.serverThumbprint)},
                           });
  j["client"] = nlohmann::json::array();
  for (const auto& c : e.client)
    j["client"].push_back({{"version", c.version},
                           {"description", DescriptionJson(c.description)},
                           {"company", c.company},
                           {"type", c.type},
                           {"url", c.url}});
  j["taskList"] = nlohmann::json::array();
  for (const auto& t : e.taskList) j["taskList"].push_back({{"taskID", t.taskID}});
  j["eventList"] = nlohmann::json::array();
  for (const auto& ev : e.eventList)
    j["eventList"].push_back({{"eventID", ev.eventID}, {"eventTypeSchema", optional(ev.eventTypeSchema)}});
  j["faultList"] = nlohmann::json::array();
  j["privilegeList"] = nlohmann::json::array();
  for (const auto& p : e.privilegeList)
    j["privilegeList"].push_back({{"privID", p.privID}, {"privGroupName", p.privGroupName}});
  j["resourceList"] = nlohmann::json::array();
  for (const auto& r : e.resourceList) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& kv : r.data) data.push_back({{"key", kv.key}, {"value", kv.value}});
    j["resourceList"].push_back({{"locale", r.locale}, {"module", r.module}, {"data", data}});
  }
  j["lastHeartbeatTime"] = FormatDateTime(e.lastHeartbeatTime);
  // A missing key and a null one compare as different in JSON, so these are written out.
  for (const char* unset : {"healthInfo", "ovfConsumerInfo", "extendedProductInfo", "shownInSolutionManager",
                            "solutionManagerInfo"})
    j[unset] = nullptr;
  j["managedEntityInfo"] = nlohmann::json::array();
  return j;
}

}  // namespace brivane::samples
