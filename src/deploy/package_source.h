#pragma once
// Where the plug-in package comes from: the download site's index or a fixed file-name rule.
#include <optional>
#include <string>
#include <string_view>

#include "base/build_config.h"
#include "base/context.h"
#include "base/error.h"
#include "vsphere/client.h"

namespace brivane {

// The download site's base URL; compared byte for byte with the settings' server.
inline constexpr const char* kDownloadSiteUrl = "https://" BRIVANE_DOWNLOAD_HOST "/plugin/brn/";

// The download index's entry for the plug-in: its latest version and its package URL.
struct IndexEntry {
  std::string latest;
  std::string url;
};
// Decodes an index body as ReadIndex does, without any I/O (for the fuzz targets).
Result<IndexEntry> DecodeIndex(std::string_view body);

// The GET of the index, with the headers the download site is asked with.
HttpRequest IndexRequest(const std::string& index_url);

// Reads the index at index_url through the vSphere client's plain requests (its transport,
// trust and time limit). Prints "Loading plugin index..." once an answer arrives, and logs a
// failure with the index URL.
Result<IndexEntry> ReadIndex(const Context& ctx, VimClient* client, const std::string& index_url);

// The package to register: where vCenter downloads it, and its version.
struct PluginPackage {
  std::string url;  // empty when the index names none
  std::string version;
};

class PackageSource {
 public:
  // base_url: the download base of the settings; configured_version: the version the settings
  // name, which any base other than the download site serves by the file-name rule.
  PackageSource(std::string base_url, std::string configured_version);

  // From the download site's index, read once per run and then reused, or by the file-name rule
  // from any other base, with no request.
  Result<PluginPackage> Locate(const Context& ctx, VimClient* client);
  // The package comes from the download site (through its index), whose certificate is
  // publicly trusted.
  bool FromDownloadSite() const;
  // The download index's address, as errors show it (no user information).
  std::string IndexUrl() const;
  // The download base with one final "/", and the index's address under it as it is requested.
  const std::string& Base() const { return base_; }
  std::string IndexAddress() const { return base_ + "server.json"; }
  // The package of the configured version by the file-name rule (any base but the download site).
  std::string NamedPackageUrl() const { return base_ + "plugin_" + configured_version_ + ".zip"; }

 private:
  std::string base_;  // the settings' base with one final "/"
  std::string configured_version_;
  std::optional<IndexEntry> index_;
};

}  // namespace brivane
