// Codex's hooks.json as the application's installer writes it, pretty-printed with
// two-space indentation and keys in ascending order. (Claude Code's settings are
// written by the Claude integration's own installer.)
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace murmex_peer_tests {

// One shell word: the path in single quotes, each quote written as '\''.
[[nodiscard]] std::string quoted_bridge_path(std::string_view path);

// {"hooks": one managed group per Codex hook event, with its time-out}.
[[nodiscard]] base::json::Value codex_hooks(std::string_view bridge_command);

// Keys in ascending order at every depth, two-space indentation, no final line feed.
[[nodiscard]] std::string sorted_pretty(const base::json::Value& value);

}  // namespace murmex_peer_tests
