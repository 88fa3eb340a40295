#pragma once
// Where the plug-in package comes from: the download site's index or a fixed file-name rule.
#include <memory>
#include <string>
#include <string_view>

#include "base/build_config.h"
#include "base/context.h"
#include "base/error.h"

namespace brivane {

struct ConfFile;
class VimClient;

// The download site's base URL; compared byte for byte with the settings' server.
inline constexpr const char* DEFAULT_SERVER = "https://" BRIVANE_DOWNLOAD_HOST "/plugin/brn/";

// The download index's entry for the plug-in: its latest version and its package URL.
struct IndexEntry {
  std::string latest;
  std::string url;
};
// Decodes an index body as FetchFromServer does, without any I/O (for the fuzz targets).
Result<IndexEntry> DecodeIndex(std::string_view body);

struct PluginLocation {
  std::string Version;
  std::shared_ptr<ConfFile> Conf;

  // Package URL, from the index (download site) or by rule (any other base).
  Result<std::string> FetchLatestStableVersion(const Context& ctx, VimClient* client);
  Result<std::string> FetchFromServer(const Context& ctx, VimClient* client, const std::string& index_url);
  // The package comes from the download site (through its index), whose certificate is
  // publicly trusted.
  bool FromDownloadSite() const;

 private:
  std::string Base() const;
};

}  // namespace brivane
