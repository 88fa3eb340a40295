#pragma once
// OpenSSL's reason for the last failure on this thread, as one line of text.
#include <string>
#include <string_view>

namespace brivane {

// Takes the oldest queued error and clears the queue; `none` when nothing was queued.
std::string OpensslErrorText(std::string_view none = "unknown error");

}  // namespace brivane
