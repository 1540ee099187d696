// Codex's hook table and the hooks.json its installer builds from it.
#include "murmex_peer_tests/agent_settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace murmex_peer_tests {

namespace {

using base::json::Value;

struct CodexHook {
  std::string_view event;
  std::string_view bridge_event;
  std::optional<std::uint64_t> timeout;
};

const std::array<CodexHook, 7> kCodexHooks = {{
    {"PreToolUse", "pre-tool-use", std::nullopt},
    {"PostToolUse", "post-tool-use", 1},
    {"SessionStart", "session-start", 1},
    {"UserPromptSubmit", "user-prompt-submit", 1},
    {"Stop", "stop", 1},
    {"SubagentStop", "subagent-stop", 1},
    {"PermissionRequest", "permission-request", std::nullopt},
}};

constexpr std::string_view kManagedMarker = "kivo-hooks managed";

Value group(Value entry, std::string_view matcher) {
  return Value{{"hooks", Value::array({std::move(entry)})}, {"matcher", std::string(matcher)}};
}

Value sorted(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& item : value) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const std::string& key : keys) out[key] = sorted(value.at(key));
  return out;
}

}  // namespace

std::string quoted_bridge_path(std::string_view path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Value codex_hooks(std::string_view bridge_command) {
  Value hooks = Value::object();
  for (const CodexHook& hook : kCodexHooks) {
    std::string command(bridge_command);
    command.append(" --provider codex --event ").append(hook.bridge_event);
    Value entry{{"command", command}, {"description", std::string(kManagedMarker)}};
    if (hook.timeout) entry["timeout"] = *hook.timeout;
    entry["type"] = "command";
    hooks[std::string(hook.event)] = Value::array({group(std::move(entry), "*")});
  }
  return sorted(Value{{"hooks", std::move(hooks)}});
}

std::string sorted_pretty(const Value& value) { return base::json::write_pretty(sorted(value)); }

}  // namespace murmex_peer_tests
