#pragma once
// The download site of this build (the BRIVANE_DOWNLOAD_HOST cache variable), so that the tests
// expect what the tool prints whatever the site is called.
#include <cctype>
#include <string>

#include "base/build_config.h"

namespace brivane::fakes {

inline const std::string kDownloadHost = BRIVANE_DOWNLOAD_HOST;
// The host without its first label, as the connectivity line names it.
inline const std::string kDownloadDomain = kDownloadHost.substr(kDownloadHost.find('.') + 1);
// The same host with its first letter upper-cased: another name as far as the tool is concerned.
inline const std::string kDownloadHostOtherCase =
    static_cast<char>(std::toupper(static_cast<unsigned char>(kDownloadHost[0]))) + kDownloadHost.substr(1);

}  // namespace brivane::fakes
