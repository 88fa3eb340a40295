#include "deploy/package_source.h"

#include <string_view>

#include "deploy/settings.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "deploy/deployer.h"
#include "base/url.h"
#include "vsphere/client.h"

namespace brivane {
namespace {

// The download site's domain: its host without the first label.
constexpr std::string_view downloadDomain() {
  constexpr std::string_view host = BRIVANE_DOWNLOAD_HOST;
  constexpr auto dot = host.find('.');
  return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

std::string textMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The index is a map of objects: every top-level member must be an object or null.
Result<IndexEntry> decodeIndex(std::string_view body) {
  TRY_ASSIGN(nlohmann::json index, DecodeFirstJsonValue(body));
  if (index.is_null()) return IndexEntry{};
  if (!index.is_object()) return Fail(JsonTypeError("object", index));
  for (const auto& [name, member] : index.items()) {
    if (!member.is_null() && !member.is_object()) return Fail(JsonTypeError("object", member));
  }
  IndexEntry entry;
  auto server = index.find("server");
  if (server != index.end() && server->is_object()) {
    entry.latest = textMember(*server, "latest");
    entry.url = textMember(*server, "url");
  }
  return entry;
}

}  // namespace

Result<IndexEntry> DecodeIndex(std::string_view body) { return decodeIndex(body); }

// The settings' server with one final "/" (a local copy: the settings keep their text).
std::string PluginLocation::Base() const {
  std::string base = Conf->Server;
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

bool PluginLocation::FromDownloadSite() const { return Base() == DEFAULT_SERVER; }

Result<std::string> PluginLocation::FetchLatestStableVersion(const Context& ctx, VimClient* client) {
  const std::string base = Base();
  if (base == DEFAULT_SERVER) return FetchFromServer(ctx, client, base + "server.json");
  Version = Conf->Version;
  return base + "plugin_" + Conf->Version + ".zip";
}

Result<std::string> PluginLocation::FetchFromServer(const Context& ctx, VimClient* client,
                                                    const std::string& index_url) {
  if (!index_url.starts_with("http")) {
    Log->Error("Invalid server host", {index_url});
    return Fail("Invalid server host");
  }
  TRY(ParseUrl(index_url));
  HttpRequest request{"GET", index_url, {{"Connection", "Keep-Alive"}, {"Expires", "0"}}, {}};

  IndexEntry entry;
  auto on_answer = [&](const HttpResponse& answer) -> Result<void> {
    Log->Print("Loading plugin index...");
    if (answer.status != 200) return Fail("download(" + index_url + "): " + answer.status_text);
    if (answer.content_length && *answer.content_length == 0) return Fail("Server index file not found");
    Log->Print("OK\n");
    TRY_ASSIGN(entry, decodeIndex(answer.body));
    return {};
  };
  Result<void> sent = client ? client->Do(ctx, request, on_answer) : Fail("No client found");
  if (!sent) {
    Log->Error(sent.error(), {index_url});
    return Fail(std::move(sent).error());
  }
  Version = entry.latest;
  return entry.url;
}

Result<void> VCenterBrivanePlugin::CheckOnline(const Context& ctx, PluginLocation& location) {
  auto url = location.FetchLatestStableVersion(ctx, Client.get());
  if (url && !url->empty()) {
    Log->Print("[Server] " + std::string(downloadDomain()) + " - check connectivity " + Confs->Server +
               " ...OK\n");
    return {};
  }
  Log->Error("[Server failure]: there is no connectivity with", {Confs->Uri});
  if (!url) return Fail(std::move(url).error());
  return Fail("no version found");
}

}  // namespace brivane
