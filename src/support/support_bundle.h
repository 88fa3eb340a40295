#pragma once
// The support bundle: one zip in the working directory with what support needs to see a problem
// through the administrator's eyes, and none of the run's secrets.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deploy/settings.h"
#include "logging/run_log.h"
#include "support/settings_sources.h"

namespace brivane {

struct SupportBundleContents {
  // The troubleshooting report, as printed and as JSON.
  std::string report_text;
  std::string report_json;
  // The settings the run used; none leaves settings.json out. Their secrets are also cut out of
  // every other file of the bundle.
  const Settings* settings = nullptr;
  // Where each of them came from, for settings.json; none leaves the sources out.
  std::optional<SettingsSources> settings_sources;
  // The tool's log files, each kept under its own file name; absent ones are left out.
  std::vector<std::string> log_paths = {kRunLogFileName, OlderRunLogPath(kRunLogFileName)};
  // Where the bundle goes: the working directory unless given.
  std::string directory;
};

// "brivane-support-20260301T090507Z.zip" for that time (UTC).
std::string SupportBundleName(std::chrono::system_clock::time_point now);

// The settings as vmware.json names them, every secret that is set replaced by "<redacted>"
// (an empty one stays empty, so that "not set" shows), as an indented JSON object. With the
// sources, a last member "sources" gives where each setting came from ("file", "environment",
// "option", "prompt" or "default"), by the same names, and "settingsFile" the settings file's
// path as given.
std::string RedactedSettingsJson(const Settings& settings, const SettingsSources* sources = nullptr);

// Writes the bundle, readable by its owner only, and gives its path. It holds
// troubleshoot-report.txt and .json, version.txt, system.txt, settings.json and the log files;
// a log file that cannot be taken (a link or another user's file at its name) is named in
// not-included.txt instead. Every entry is dated now. The zip is written beside its name and
// renamed into place, so a failure leaves no part of it.
Result<std::string> WriteSupportBundle(const SupportBundleContents& contents,
                                       std::chrono::system_clock::time_point now);

}  // namespace brivane
