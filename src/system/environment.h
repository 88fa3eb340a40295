#pragma once
// The process's environment variables. One implementation per platform (environment_posix.cpp).
#include <optional>
#include <string>

namespace brivane {

// The value of the variable named, as UTF-8 (on Windows too, whatever the code page); nothing
// when it is not set.
std::optional<std::string> EnvironmentVariable(const std::string& name);

}  // namespace brivane
