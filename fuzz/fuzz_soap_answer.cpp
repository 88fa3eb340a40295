// vCenter's SOAP answers and faults, and the dateTime reader they use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vsphere/soap_messages.h"

namespace {

using namespace brivane;

const ManagedObjectReference kManager{"ExtensionManager", "ExtensionManager"};

// A time that reads must be written out again and read back as the same millisecond.
void CheckDateTime(std::string_view text) {
  using namespace std::chrono;
  auto time = soap::ParseDateTime(text);
  if (!time) return;
  const std::string formatted = soap::FormatDateTime(*time);
  auto again = soap::ParseDateTime(formatted);
  FUZZ_CHECK(again.has_value(), std::string(text) + " -> " + formatted);
  FUZZ_CHECK(*again == floor<milliseconds>(*time), std::string(text) + " -> " + formatted);
  // A plain UTC time without fraction or leap second is written back as it was read.
  if (text.size() == 20 && text.back() == 'Z' && text.substr(17, 2) < "60")
    FUZZ_CHECK(formatted.substr(0, 19) == text.substr(0, 19), std::string(text) + " -> " + formatted);
}

// Every field the tool reads, as one text to compare; the time to the millisecond written.
std::string Fields(const Extension& e) {
  std::string out;
  auto add = [&out](std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
  };
  auto description = [&add](const Description& d) {
    add(d.label);
    add(d.summary);
  };
  description(e.description);
  for (std::string_view field : {e.key, e.company, e.type, e.version, e.subjectName}) add(field);
  for (const auto& s : e.server) {
    add("server");
    add(s.url);
    description(s.description);
    add(s.company);
    add(s.type);
    for (const auto& mail : s.adminEmail) add(mail);
    add(s.serverThumbprint);
  }
  for (const auto& c : e.client) {
    add("client");
    add(c.version);
    description(c.description);
    add(c.company);
    add(c.type);
    add(c.url);
  }
  for (const auto& t : e.taskList) add(t.taskID);
  for (const auto& ev : e.eventList) {
    add(ev.eventID);
    add(ev.eventTypeSchema);
  }
  for (const auto& p : e.privilegeList) {
    add(p.privID);
    add(p.privGroupName);
  }
  for (const auto& r : e.resourceList) {
    add(r.locale);
    add(r.module);
    for (const auto& kv : r.data) {
      add(kv.key);
      add(kv.value);
    }
  }
  add(soap::FormatDateTime(e.lastHeartbeatTime));
  return out;
}

// The extension as a FindExtension answer holding it, written the way a request writes it.
std::string AnswerWith(const Extension& e) {
  const std::string request = soap::RegisterExtensionRequest(kManager, e);
  const auto begin = request.find("<extension>") + std::string_view("<extension>").size();
  const auto end = request.rfind("</extension>");
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
         "<FindExtensionResponse xmlns=\"urn:vim25\"><returnval>" +
         request.substr(begin, end - begin) + "</returnval></FindExtensionResponse></soapenv:Body></soapenv:Envelope>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  if (size <= 64) CheckDateTime(document);

  (void)soap::ParseServiceContent(document);
  auto empty = soap::ParseEmptyAnswer(document);
  auto found = soap::ParseFindExtension(document);
  // Every reader sees a fault or a broken envelope the same way.
  if (!empty) FUZZ_CHECK(!found && found.error().message == empty.error().message, document);

  if (found && found->has_value()) {
    const Extension& e = **found;
    (void)soap::FormatDateTime(e.lastHeartbeatTime);
  }
  if (found && found->has_value()) {
    const Extension& e = **found;
    // What the tool reads from vCenter it may register again: writing it and reading that back
    // must give the same record.
    const std::string answer = AnswerWith(e);
    auto reread = soap::ParseFindExtension(answer);
    FUZZ_CHECK(reread && reread->has_value(), answer);
    std::string fields = Fields(e);
    const std::string again = Fields(**reread);
    FUZZ_CHECK(again == fields, answer + "\n  read: " + fields + "\n  again: " + again);
  }

  auto list = soap::ParseExtensionList(document);
  if (list) {
    for (const Extension& e : *list) (void)soap::FormatDateTime(e.lastHeartbeatTime);
  }
  return 0;
}
