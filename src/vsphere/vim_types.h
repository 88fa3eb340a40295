#pragma once
// The vSphere API data objects that the tool reads and writes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brivane {

struct ManagedObjectReference {
  std::string type;
  std::string value;
};

// What vCenter says of itself (the service content's "about").
struct AboutInfo {
  std::string name;      // "VMware vCenter Server"
  std::string fullName;  // "VMware vCenter Server 8.0.2 build-22385739"
  std::string vendor;
  std::string version;   // "8.0.2"
  std::string build;
  std::string apiType;   // "VirtualCenter", or "HostAgent" for an ESXi host
  std::string apiVersion;
};

struct ServiceContent {
  ManagedObjectReference sessionManager;
  ManagedObjectReference propertyCollector;
  std::optional<ManagedObjectReference> extensionManager;
  AboutInfo about = {};
};

struct Description {
  std::string label;
  std::string summary;
};

struct KeyValue {
  std::string key;
  std::string value;
};

struct ExtensionServerInfo {
  std::string url;
  Description description;
  std::string company;
  std::string type;
  std::vector<std::string> adminEmail;
  std::string serverThumbprint;
};

struct ExtensionClientInfo {
  std::string version;
  Description description;
  std::string company;
  std::string type;
  std::string url;
};

struct ExtensionTaskTypeInfo {
  std::string taskID;
};

struct ExtensionEventTypeInfo {
  std::string eventID;
  std::string eventTypeSchema;
};

struct ExtensionPrivilegeInfo {
  std::string privID;
  std::string privGroupName;
};

struct ExtensionResourceInfo {
  std::string locale;
  std::string module;
  std::vector<KeyValue> data;
};

struct Extension {
  Description description;
  std::string key;
  std::string company;
  std::string type;  // written only when not empty
  std::string version;
  std::string subjectName;  // written only when not empty
  std::vector<ExtensionServerInfo> server;
  std::vector<ExtensionClientInfo> client;
  std::vector<ExtensionTaskTypeInfo> taskList;
  std::vector<ExtensionEventTypeInfo> eventList;
  std::vector<ExtensionPrivilegeInfo> privilegeList;
  std::vector<ExtensionResourceInfo> resourceList;
  std::chrono::system_clock::time_point lastHeartbeatTime;
  // The record's elements exactly as vCenter sent them (a found extension only): registering
  // it again sends these instead of the fields above, so that nothing the tool does not know is lost.
  std::string raw_xml;
};

}  // namespace brivane
