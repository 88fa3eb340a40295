#include "vsphere/soap_messages.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "base/utc_time.h"

namespace brivane::soap {
namespace {

using std::chrono::system_clock;

// After the last colon: the parser knows no namespaces, so "a:b:key" is one name, and a record
// sent back without prefixes must read as it did.
std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childElement(const pugi::xml_node& node, std::string_view local) {
  for (auto child : node.children())
    if (child.type() == pugi::node_element && localName(child) == local) return child;
  return {};
}

// An element's own character data, whole: the parser drops comments and processing
// instructions but keeps the text on either side of one as two pieces.
std::string nodeText(const pugi::xml_node& node) {
  std::string text;
  for (auto child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

std::string childText(const pugi::xml_node& node, std::string_view local) { return nodeText(childElement(node, local)); }

ManagedObjectReference readReference(const pugi::xml_node& node) {
  return {node.attribute("type").value(), nodeText(node)};
}

Description readDescription(const pugi::xml_node& node) {
  return {childText(node, "label"), childText(node, "summary")};
}

// Character data as it must be written for a parser to read back the same text: a carriage
// return written raw would come back as a line feed.
void writeCharacterData(std::string& out, std::string_view text, bool in_attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      case '"': out += in_attribute ? "&quot;" : "\""; break;
      case '\n': out += in_attribute ? "&#10;" : "\n"; break;
      case '\t': out += in_attribute ? "&#9;" : "\t"; break;
      default: out += c;
    }
  }
}

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Writes node's element children, names without their prefixes (the request declares urn:vim25
// as the default namespace, and "xsi" and "xsd"), dropping namespace declarations, comments and
// processing instructions. False when a name cannot be written back as a name.
bool writeElements(std::string& out, const pugi::xml_node& node, int depth) {
  if (depth > 64) return false;
  for (auto child : node.children()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        writeCharacterData(out, child.value(), false);
        break;
      case pugi::node_element: {
        std::string_view name = localName(child);
        if (name.empty() || !isNameStart(name.front())) return false;
        out += '<';
        out += name;
        for (auto a : child.attributes()) {
          std::string_view attribute = a.name();
          if (attribute == "xmlns" || attribute.starts_with("xmlns:")) continue;
          out += ' ';
          out += attribute;
          out += "=\"";
          writeCharacterData(out, a.value(), true);
          out += '"';
        }
        out += '>';
        if (!writeElements(out, child, depth + 1)) return false;
        out += "</";
        out += name;
        out += '>';
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// The children of node as XML text for sending back as they are; empty when they cannot be.
std::string innerXml(const pugi::xml_node& node) {
  std::string out;
  return writeElements(out, node, 0) ? out : std::string();
}

Extension readExtension(const pugi::xml_node& node) {
  Extension e;
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = localName(child);
    if (name == "description") {
      e.description = readDescription(child);
    } else if (name == "key") {
      e.key = nodeText(child);
    } else if (name == "company") {
      e.company = nodeText(child);
    } else if (name == "type") {
      e.type = nodeText(child);
    } else if (name == "version") {
      e.version = nodeText(child);
    } else if (name == "subjectName") {
      e.subjectName = nodeText(child);
    } else if (name == "server") {
      ExtensionServerInfo s{childText(child, "url"),  readDescription(childElement(child, "description")),
                            childText(child, "company"), childText(child, "type"), {}, childText(child, "serverThumbprint")};
      for (auto mail : child.children())
        if (localName(mail) == "adminEmail") s.adminEmail.push_back(nodeText(mail));
      e.server.push_back(std::move(s));
    } else if (name == "client") {
      e.client.push_back({childText(child, "version"), readDescription(childElement(child, "description")),
                          childText(child, "company"), childText(child, "type"), childText(child, "url")});
    } else if (name == "taskList") {
      e.taskList.push_back({childText(child, "taskID")});
    } else if (name == "eventList") {
      e.eventList.push_back({childText(child, "eventID"), childText(child, "eventTypeSchema")});
    } else if (name == "privilegeList") {
      e.privilegeList.push_back({childText(child, "privID"), childText(child, "privGroupName")});
    } else if (name == "resourceList") {
      ExtensionResourceInfo r{childText(child, "locale"), childText(child, "module"), {}};
      for (auto kv : child.children())
        if (localName(kv) == "data") r.data.push_back({childText(kv, "key"), childText(kv, "value")});
      e.resourceList.push_back(std::move(r));
    } else if (name == "lastHeartbeatTime") {
      // A time that does not read is left at its default rather than failing the whole record.
      if (auto time = ParseDateTime(nodeText(child))) e.lastHeartbeatTime = *time;
    }
  }
  return e;
}

// The fault's type: the xsi:type of its detail, or the detail's name without "Fault"; without
// a namespace prefix.
std::string faultType(const pugi::xml_node& fault) {
  std::string_view type;
  for (auto detail : childElement(fault, "detail").children()) {
    if (detail.type() != pugi::node_element) continue;
    for (auto attribute : detail.attributes()) {
      std::string_view name = attribute.name();
      if (name.ends_with(":type")) type = attribute.value();
    }
    if (type.empty()) {
      type = localName(detail);
      if (type.ends_with("Fault")) type.remove_suffix(5);
    }
    if (!type.empty()) break;
  }
  if (auto colon = type.find(':'); colon != std::string_view::npos) type = type.substr(colon + 1);
  return std::string(type);
}

// The fault as an error: its localized faultstring as the message, as callers have always
// compared it, and its type (else its faultcode) as the reason; the type alone when there is no
// faultstring.
Error faultError(const pugi::xml_node& fault) {
  // vCenter's texts end up in console lines: they must neither break a line nor act on the terminal.
  std::string text = EscapeControlCharacters(childText(fault, "faultstring"));
  std::string type = EscapeControlCharacters(faultType(fault));
  if (!text.empty() && type.empty()) {
    type = EscapeControlCharacters(childText(fault, "faultcode"));
    if (auto colon = type.find(':'); colon != std::string::npos) type.erase(0, colon + 1);
  }
  // A wrong user name or password, which scripts tell from vCenter's other faults.
  const ErrorKind kind = type == "InvalidLogin" ? ErrorKind::LoginRefused : ErrorKind::Fault;
  if (!text.empty()) return Error{text, kind, type.empty() ? "" : "vCenter fault " + type};
  if (!type.empty()) return Error{type, kind};
  return Error{"unknown fault", ErrorKind::Fault};
}

// The operation's answer element inside the envelope's body, or the fault as an error.
Result<pugi::xml_node> answerElement(const pugi::xml_document& doc, std::string_view expected) {
  pugi::xml_node envelope = doc.document_element();
  pugi::xml_node body = localName(envelope) == "Envelope" ? childElement(envelope, "Body") : pugi::xml_node{};
  if (!body) return Fail("the answer is not a SOAP envelope");
  if (auto fault = childElement(body, "Fault")) return Fail(faultError(fault));
  if (auto answer = childElement(body, expected)) return answer;
  return Fail("the answer holds no " + std::string(expected));
}

// XML has no null character, and the parser ends a text at one (raw, or written "&#0;" or as a
// reference so large it wraps to 0), dropping the rest unseen. Such an answer is refused whole.
bool holdsCharacterXmlForbids(std::string_view document) {
  if (document.find('\0') != std::string_view::npos) return true;
  for (std::size_t at = document.find("&#"); at != std::string_view::npos; at = document.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < document.size() && (document[i] == 'x' || document[i] == 'X');
    if (hex) ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < document.size(); ++i, ++digits) {
      char c = document[i];
      int digit = c >= '0' && c <= '9'             ? c - '0'
                  : hex && c >= 'a' && c <= 'f'    ? c - 'a' + 10
                  : hex && c >= 'A' && c <= 'F'    ? c - 'A' + 10
                                                   : -1;
      if (digit < 0) break;
      value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(digit), 0x110000);
    }
    if (digits > 0 && i < document.size() && document[i] == ';' && (value == 0 || value > 0x10FFFF)) return true;
  }
  return false;
}

Result<void> loadDocument(pugi::xml_document& doc, std::string_view document) {
  if (holdsCharacterXmlForbids(document))
    return Fail("the answer is not XML: it holds a null character or a character reference out of range");
  auto parsed = doc.load_buffer(document.data(), document.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) return Fail(std::string("the answer is not XML: ") + parsed.description());
  return {};
}

// Exactly count decimal digits at text[at]; no sign (from_chars would take "-1" as an hour).
int digits(std::string_view text, std::size_t at, std::size_t count, bool& ok) {
  if (at + count > text.size()) {
    ok = false;
    return 0;
  }
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      ok = false;
      return 0;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Result<system_clock::time_point> ParseDateTime(std::string_view text) {
  using namespace std::chrono;
  bool ok = text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
            text[16] == ':';
  int y = digits(text, 0, 4, ok), mo = digits(text, 5, 2, ok), d = digits(text, 8, 2, ok);
  int h = digits(text, 11, 2, ok), mi = digits(text, 14, 2, ok), s = digits(text, 17, 2, ok);
  if (!ok) return Fail("invalid dateTime \"" + std::string(text) + "\"");
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    long long scale = 100000000;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
      fraction += nanoseconds((text[at] - '0') * scale);
  }
  minutes offset{0};
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone.empty()) {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digits(zone, 1, 2, ok), om = digits(zone, 4, 2, ok);
    if (oh > 23 || om > 59) ok = false;
    offset = minutes((oh * 60 + om) * (zone[0] == '-' ? -1 : 1));
  } else {
    ok = false;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ok || !date.ok() || h > 23 || mi > 59 || s > 60) return Fail("invalid dateTime \"" + std::string(text) + "\"");
  // Whole seconds cannot overflow for any four-digit year; the clock's nanosecond count only
  // spans about 1678 to 2262, so a time outside it is refused before it is converted.
  const sys_seconds whole = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - offset;
  constexpr sys_seconds lowest = ceil<seconds>(system_clock::time_point::min());
  constexpr sys_seconds highest = floor<seconds>(system_clock::time_point::max());
  if (whole < lowest || whole >= highest)
    return Fail("parsing time \"" + std::string(text) + "\": year out of range");
  return time_point_cast<system_clock::duration>(whole) + duration_cast<system_clock::duration>(fraction);
}

Result<ServiceContent> ParseServiceContent(std::string_view document) {
  pugi::xml_document doc;
  TRY(loadDocument(doc, document));
  TRY_ASSIGN(pugi::xml_node answer, answerElement(doc, "RetrieveServiceContentResponse"));
  pugi::xml_node content = childElement(answer, "returnval");
  if (!content) return Fail("the answer holds no service content");
  ServiceContent result;
  result.sessionManager = readReference(childElement(content, "sessionManager"));
  result.propertyCollector = readReference(childElement(content, "propertyCollector"));
  if (auto manager = childElement(content, "extensionManager")) result.extensionManager = readReference(manager);
  if (auto about = childElement(content, "about")) {
    result.about = {childText(about, "name"),      childText(about, "fullName"), childText(about, "vendor"),
                    childText(about, "version"),   childText(about, "build"),    childText(about, "apiType"),
                    childText(about, "apiVersion")};
  }
  return result;
}

Result<std::optional<Extension>> ParseFindExtension(std::string_view document) {
  pugi::xml_document doc;
  TRY(loadDocument(doc, document));
  TRY_ASSIGN(pugi::xml_node answer, answerElement(doc, "FindExtensionResponse"));
  pugi::xml_node found = childElement(answer, "returnval");
  if (!found) return std::optional<Extension>{};
  Extension extension = readExtension(found);
  extension.raw_xml = innerXml(found);
  return std::optional<Extension>{std::move(extension)};
}

Result<std::vector<Extension>> ParseExtensionList(std::string_view document) {
  pugi::xml_document doc;
  TRY(loadDocument(doc, document));
  TRY_ASSIGN(pugi::xml_node answer, answerElement(doc, "RetrievePropertiesExResponse"));
  std::vector<Extension> result;
  // returnval/objects/propSet[name=extensionList]/val/Extension...
  for (auto objects : childElement(answer, "returnval").children()) {
    if (localName(objects) != "objects") continue;
    for (auto prop : objects.children()) {
      if (localName(prop) != "propSet" || childText(prop, "name") != "extensionList") continue;
      for (auto item : childElement(prop, "val").children())
        if (item.type() == pugi::node_element) result.push_back(readExtension(item));
    }
  }
  return result;
}

Result<void> ParseEmptyAnswer(std::string_view document) {
  pugi::xml_document doc;
  TRY(loadDocument(doc, document));
  pugi::xml_node envelope = doc.document_element();
  pugi::xml_node body = localName(envelope) == "Envelope" ? childElement(envelope, "Body") : pugi::xml_node{};
  if (!body) return Fail("the answer is not a SOAP envelope");
  if (auto fault = childElement(body, "Fault")) return Fail(faultError(fault));
  return {};
}

}  // namespace brivane::soap
