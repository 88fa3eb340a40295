// Windows by its true version: RtlGetVersion, as GetVersionEx reports what the program's
// manifest claims to support instead.
#include <windows.h>

#include "support/operating_system.h"

namespace brivane {
namespace {

std::string machineName() {
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "";
  }
}

}  // namespace

OperatingSystem CurrentOperatingSystem() {
  OperatingSystem os{"Windows", "", "", machineName()};
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (found == nullptr) return os;
  auto get_version = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(found));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version(&version) != 0) return os;
  os.release = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion);
  os.version = "build " + std::to_string(version.dwBuildNumber);
  return os;
}

}  // namespace brivane
