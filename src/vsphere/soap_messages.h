#pragma once
// vSphere Web Services envelopes: building the requests the tool sends and reading the
// answers (soap_requests.cpp writes, soap_answers.cpp reads). No I/O here; the client
// (vim_client) moves the texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vsphere/vim_types.h"

namespace brivane::soap {

inline constexpr const char* kNamespace = "urn:vim25";
inline constexpr const char* kVersion = "9.1.0.0";

// Text with the five XML special characters (and carriage return) written as references.
std::string EscapeXml(std::string_view text);

// A dateTime in UTC with milliseconds: 2026-12-15T16:50:00.123Z
std::string FormatDateTime(std::chrono::system_clock::time_point time);
Result<std::chrono::system_clock::time_point> ParseDateTime(std::string_view text);

// Whole request documents: XML declaration and SOAP envelope around one operation.
std::string RetrieveServiceContentRequest();
std::string LoginRequest(const ManagedObjectReference& session_manager, std::string_view user,
                         std::string_view password, std::string_view locale);
std::string LogoutRequest(const ManagedObjectReference& session_manager);
std::string FindExtensionRequest(const ManagedObjectReference& manager, std::string_view key);
std::string UnregisterExtensionRequest(const ManagedObjectReference& manager, std::string_view key);
std::string RegisterExtensionRequest(const ManagedObjectReference& manager, const Extension& extension);
// RetrievePropertiesEx of the manager's "extensionList".
std::string ExtensionListRequest(const ManagedObjectReference& property_collector,
                                 const ManagedObjectReference& manager);

// Readers of the answer documents. A SOAP fault becomes an error whose text is the
// fault's faultstring; a document that is not a SOAP answer is an error too.
Result<ServiceContent> ParseServiceContent(std::string_view document);
Result<std::optional<Extension>> ParseFindExtension(std::string_view document);
Result<std::vector<Extension>> ParseExtensionList(std::string_view document);
// For operations whose answer carries nothing (Login's session is only looked at for a fault).
Result<void> ParseEmptyAnswer(std::string_view document);

}  // namespace brivane::soap
