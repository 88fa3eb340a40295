/*
 * Builds two texts of "name: value" lines, one from build settings and one from the running system
 * and its libraries. OpenSSL, libcurl and libzip are asked at run time; pugixml, nlohmann/json and
 * Boost are read from header macros, so those lines give the version compiled against.
 */
#include "support/build_facts.h"

#include <boost/version.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <pugixml.hpp>
#include <zip.h>

#include "base/build_config.h"
#include "support/operating_system.h"

namespace brivane {
namespace {

std::string line(const std::string& name, const std::string& value) { return name + ": " + value + "\n"; }

std::string curlVersion() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !info->version) return "unknown";
  std::string text = info->version;
  // These fields are null when libcurl was built without TLS or zlib, and appending a null pointer
  // to a string is undefined.
  if (info->ssl_version) text += std::string(", ") + info->ssl_version;
  if (info->libz_version) text += std::string(", zlib ") + info->libz_version;
  return text;
}

// pugixml numbers its versions 190 for 1.9 and 1130 for 1.13, with a patch level in the last digit.
std::string pugixmlVersion() {
  constexpr int kVersion = PUGIXML_VERSION;
  const int major = kVersion >= 1000 ? kVersion / 1000 : kVersion / 100;
  // 1130 gives 113 % 100 = 13, while 190 gives 19 % 10 = 9.
  const int minor = kVersion >= 1000 ? kVersion / 10 % 100 : kVersion / 10 % 10;
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  // A zero patch level is left out: 1130 reads 1.13, and 1131 would read 1.13.1.
  if (kVersion % 10 != 0) text += "." + std::to_string(kVersion % 10);
  return text;
}

}  // namespace

std::string VersionText() {
  return line("vcenter-brivane", BRIVANE_TOOL_VERSION) + line("Build type", BRIVANE_BUILD_TYPE) +
         line("Compiler", BRIVANE_COMPILER) + line("C++ standard", BRIVANE_CXX_STANDARD) +
         line("Download host", BRIVANE_DOWNLOAD_HOST) +
         line("Publisher locality", BRIVANE_PUBLISHER_LOCALITY) +
         line("Publisher state", BRIVANE_PUBLISHER_STATE) +
         line("Sanitizers", BRIVANE_SANITIZE ? "on" : "off");
}

std::string SystemText() {
  OperatingSystem os = CurrentOperatingSystem();
  std::string text = line("Operating system", os.name) + line("Release", os.release) +
                     line("Build", os.version) + line("Machine", os.machine) + "\nLibraries:\n";
  text += line("  OpenSSL", OpenSSL_version(OPENSSL_VERSION));
  text += line("  libcurl", curlVersion());
  text += line("  libzip", zip_libzip_version());
  text += line("  pugixml", pugixmlVersion());
  text += line("  nlohmann/json", std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                                      std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                                      std::to_string(NLOHMANN_JSON_VERSION_PATCH));
  // Boost packs its version into one number: 108300 gives 1, then 1083 % 1000 = 83, then 0, so
  // 1.83.0.
  text += line("  Boost", std::to_string(BOOST_VERSION / 100000) + "." +
                              std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                              std::to_string(BOOST_VERSION % 100));
  return text;
}

}  // namespace brivane
