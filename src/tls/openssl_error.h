#pragma once
// OpenSSL's reason for the last failure on this thread, as one line of text.
#include <string>
#include <string_view>

#include "base/error.h"

namespace brivane {

// Takes the oldest queued error and clears the queue; `none` when nothing was queued.
std::string OpensslErrorText(std::string_view none = "unknown error");

// What was being done, then ": " and OpenSSL's reason when it gave one; clears the queue.
Error OpensslError(const std::string& doing);

}  // namespace brivane
