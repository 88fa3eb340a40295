#pragma once
// The process's environment variables. One implementation per platform (environment_posix.cpp).
#include <optional>
#include <string>
#include <vector>

namespace brivane {

// The value of the variable named, as UTF-8 (on Windows too, whatever the code page); nothing
// when it is not set.
std::optional<std::string> EnvironmentVariable(const std::string& name);

// The names of every variable set, as UTF-8, in the environment's order.
std::vector<std::string> EnvironmentVariableNames();

// Whether a variable's name matches in any letter case (Windows), rather than exactly (POSIX).
bool EnvironmentNamesIgnoreCase();

}  // namespace brivane
