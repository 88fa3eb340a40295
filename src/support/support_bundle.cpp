#include "support/support_bundle.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

#include "base/utc_time.h"
#include "logging/redaction.h"
#include "support/build_facts.h"
#include "support/zip_archive.h"
#include "system/files.h"

namespace brivane {
namespace {

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The log files that can be taken, each redacted; what cannot be taken goes into notes.
void addLogs(const SupportBundleContents& contents, const SecretRedactor& redactor,
             std::vector<ZipEntry>& entries, std::string& notes) {
  for (const std::string& path : contents.log_paths) {
    auto log = ReadOwnFile(path, "the tool's log file");
    if (!log) {
      notes += fileName(path) + ": " + log.error().message + "\n";
    } else if (*log) {
      entries.push_back({fileName(path), redactor.Apply(**log)});
    }
  }
}

std::vector<ZipEntry> bundleEntries(const SupportBundleContents& contents) {
  SecretRedactor redactor;
  if (contents.settings) {
    for (const SettingsSecret& secret : SecretsOf(*contents.settings))
      redactor.Add(secret.value, secret.user);
  }
  std::vector<ZipEntry> entries = {
      {"troubleshoot-report.txt", redactor.Apply(contents.report_text)},
      {"troubleshoot-report.json", redactor.Apply(contents.report_json)},
      {"version.txt", VersionText()},
      {"system.txt", SystemText()},
  };
  if (contents.settings) {
    const SettingsSources* sources = contents.settings_sources ? &*contents.settings_sources : nullptr;
    entries.push_back({"settings.json", RedactedSettingsJson(*contents.settings, sources)});
  }
  std::string notes;
  addLogs(contents, redactor, entries, notes);
  if (!notes.empty()) entries.push_back({"not-included.txt", notes});
  return entries;
}

}  // namespace

std::string SupportBundleName(std::chrono::system_clock::time_point now) {
  return "brivane-support-" + UtcText(now, UtcForm::Compact) + ".zip";
}

std::string RedactedSettingsJson(const Settings& settings, const SettingsSources* sources) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const SettingsMember& member : kSettingsMembers) {
    std::string_view value = member.View(settings);
    document[std::string(member.name)] = std::string(member.secret && !value.empty() ? kRedacted : value);
  }
  if (sources) {
    nlohmann::ordered_json by_member = nlohmann::ordered_json::object();
    for (const SettingsMember& member : kSettingsMembers)
      by_member[std::string(member.name)] = std::string(SettingSourceName(sources->Of(member.name)));
    document["sources"] = std::move(by_member);
    document["settingsFile"] = sources->File();
  }
  // A value that is not valid UTF-8 is shown with replacement characters rather than failing.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<std::string> WriteSupportBundle(const SupportBundleContents& contents,
                                       std::chrono::system_clock::time_point now) {
  std::vector<ZipEntry> entries = bundleEntries(contents);
  TRY_ASSIGN(std::string zip, ZipArchive(entries, now));
  std::string path = SupportBundleName(now);
  if (!contents.directory.empty()) path = (std::filesystem::path(contents.directory) / path).string();
  // It holds user names and addresses.
  TRY(ReplaceWholeFile(path, zip, FileAccess::OwnerOnly, "the support bundle"));
  return path;
}

}  // namespace brivane
