/*
 * Finds the plug-in package to register and reports whether one could be found. For the download
 * site, Locate fetches the JSON index through ReadIndex, DecodeIndex takes the version and URL
 * from it, and the entry is kept for later calls; for any other base the URL is built from the
 * configured version. CheckOnline turns the outcome into the connectivity line or an error.
 */
#include "deploy/package_source.h"

#include <string_view>
#include <utility>

#include "base/json_decode.h"
#include "base/text.h"
#include "base/url.h"
#include "deploy/deployer.h"
#include "logging/log.h"
#include "vsphere/client.h"

namespace brivane {
namespace {

// The download site's domain: its host without the first label.
constexpr std::string_view downloadDomain() {
  constexpr std::string_view host = BRIVANE_DOWNLOAD_HOST;
  constexpr auto dot = host.find('.');
  // For "downloads.example.com" the dot is at 9, so the result is "example.com"; a host without a
  // dot is returned whole.
  return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

constexpr const char* kLoadingIndex = "Loading plugin index...";

}  // namespace

// The index is a map of objects: every top-level member must be an object or null.
Result<IndexEntry> DecodeIndex(std::string_view body) {
  TRY_ASSIGN(nlohmann::json index, DecodeFirstJsonValue(body));
  // A JSON null counts as an index that names nothing: decoding succeeds, and CheckOnline later
  // reports the empty URL.
  if (index.is_null()) return IndexEntry{};
  if (!index.is_object()) return Fail(JsonTypeError("object", index));
  // Every member is checked, not just "server": {"server": {}, "x": 1} fails because of "x".
  for (const auto& [name, member] : index.items()) {
    if (!member.is_null() && !member.is_object()) return Fail(JsonTypeError("object", member));
  }
  IndexEntry entry;
  auto server = index.find("server");
  // A null "server" gets through the loop above, so the type is tested again; null or missing, it
  // leaves both fields empty.
  if (server != index.end() && server->is_object()) {
    entry.latest = TextMember(*server, "latest");
    entry.url = TextMember(*server, "url");
  }
  return entry;
}

HttpRequest IndexRequest(const std::string& index_url) {
  return {"GET", index_url, {{"Connection", "Keep-Alive"}, {"Expires", "0"}}, {}};
}

Result<IndexEntry> ReadIndex(const Context& ctx, VimClient* client, const std::string& index_url) {
  if (!index_url.starts_with("http")) {
    Log->Error("Invalid server host", {index_url});
    return Fail("Invalid server host");
  }
  // Only the check matters here; the parsed URL is dropped and the request uses the original text.
  TRY(ParseUrl(index_url));
  HttpRequest request = IndexRequest(index_url);

  IndexEntry entry;
  auto on_answer = [&](const HttpResponse& answer) -> Result<void> {
    Log->Print(kLoadingIndex);
    if (answer.status != 200)
      return Fail(Error{"download(" + index_url + "): " + answer.status_text, ErrorKind::Failure,
                        AnswerExcerpt(answer.body)});
    // Only a stated length of zero is caught here; an answer without a length goes on to the
    // decoder.
    if (answer.content_length && *answer.content_length == 0) return Fail("Server index file not found");
    Log->Print("OK\n");
    TRY_ASSIGN(entry, DecodeIndex(answer.body));
    return {};
  };
  // A missing client becomes an ordinary failure, so it is logged with the index URL like a failed
  // request.
  Result<void> sent = client ? client->Do(ctx, request, on_answer) : Fail("No client found");
  if (!sent) {
    Log->Error(sent.error(), {index_url});
    return Fail(std::move(sent).error());
  }
  return entry;
}

PackageSource::PackageSource(std::string base_url, std::string configured_version)
    : base_(std::move(base_url)), configured_version_(std::move(configured_version)) {
  // FromDownloadSite compares with a URL that ends in "/", and file names are appended directly,
  // so the slash must be there. An empty base becomes "/".
  if (base_.empty() || base_.back() != '/') base_ += '/';
}

bool PackageSource::FromDownloadSite() const { return base_ == kDownloadSiteUrl; }

std::string PackageSource::IndexUrl() const { return RedactUrl(IndexAddress()); }

Result<PluginPackage> PackageSource::Locate(const Context& ctx, VimClient* client) {
  if (!FromDownloadSite())
    return PluginPackage{NamedPackageUrl(), configured_version_};
  if (index_) {
    // Each step that needs the package still shows the index line, as when it read the index.
    Log->Print(std::string(kLoadingIndex) + "OK\n");
  } else {
    // A failed read returns here and leaves index_ unset, so the next call asks again.
    TRY_ASSIGN(index_, ReadIndex(ctx, client, IndexAddress()));
  }
  return PluginPackage{index_->url, index_->latest};
}

// Success means that Locate gave a non-empty package URL; the package itself is not requested
// here.
Result<void> Deployer::CheckOnline(const Context& ctx) {
  auto package = package_source_.Locate(ctx, client_.get());
  if (package && !package->url.empty()) {
    Log->Print("[Server] " + std::string(downloadDomain()) + " - check connectivity " + settings_.package_server +
               " ...OK\n");
    return {};
  }
  Error why = package ? NoVersionFound() : std::move(package).error();
  Log->Error("[Server failure]: there is no connectivity with", {why});
  return Fail(std::move(why));
}

Error Deployer::NoVersionFound() const {
  return Error{
      "no version found", ErrorKind::Failure,
      "the download index " + package_source_.IndexUrl() + " names no package (its server.url is empty)"};
}

}  // namespace brivane
