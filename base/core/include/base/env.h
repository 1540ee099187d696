// Environment lookup as a value, so pure functions (paths, .env substitution) can be
// tested with a map instead of the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Returns the value of a variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment (getenv). Safe to call from any thread as long as
// nothing modifies the environment at the same time.
[[nodiscard]] EnvLookup process_env();

// Looks names up in a copy of `vars`; for tests and for layered configurations.
[[nodiscard]] EnvLookup map_env(std::map<std::string, std::string, std::less<>> vars);

}  // namespace base
