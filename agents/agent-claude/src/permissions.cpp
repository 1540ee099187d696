// Allow rules in Claude Code's user settings.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_claude/permissions.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/files/safe_write.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "kivo_tovik_core/agent_homes.h"

namespace kivo_tovik_agent_claude::permissions {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;

Value sorted_keys(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& [key, item] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const auto& key : keys) out[key] = sorted_keys(value.at(key));
  return out;
}

}  // namespace

base::Result<fs::path> claude_settings_path(const std::optional<fs::path>& home) {
  if (!home || home->empty()) return base::fail(std::string(kHomeUnavailable));
  return kivo_tovik_core::agent_homes::claude_config_dir(*home) / "settings.json";
}

base::Result<bool> append_scoped_allow_rules(Value& settings, const std::vector<std::string>& rules) {
  if (!settings.is_object()) return base::fail("Claude settings must be a JSON object");
  if (auto it = settings.find("permissions"); it != settings.end() && !it->is_object()) {
    return base::fail("Claude settings permissions must be a JSON object");
  }
  if (auto it = settings.find("permissions"); it != settings.end()) {
    if (auto allow = it->find("allow"); allow != it->end() && !allow->is_array()) {
      return base::fail("Claude settings permissions.allow must be an array");
    }
  }
  Value& allow = settings["permissions"]["allow"];
  if (allow.is_null()) allow = Value::array();
  bool added = false;
  for (const auto& rule : rules) {
    const std::string trimmed(base::text::trim(rule));
    if (trimmed.empty()) continue;
    const bool present = std::any_of(allow.begin(), allow.end(), [&trimmed](const Value& entry) {
      return entry.is_string() && entry.get_ref<const std::string&>() == trimmed;
    });
    if (present) continue;
    allow.push_back(trimmed);
    added = true;
  }
  return added;
}

std::string settings_text(const Value& settings) { return base::json::write_pretty(sorted_keys(settings)); }

base::Status persist_scoped_allow_rules_blocking(const fs::path& path, const std::vector<std::string>& rules) {
  // One read-modify-write of this file at a time in this process: two answers at once
  // would otherwise each write their own rule over the other's.
  const base::files::FileLock lock(path);
  auto text = base::files::read_text(path);
  if (!text) return base::fail("read Claude settings", text.error());
  Value settings = Value::object();
  if (*text) {
    auto parsed = base::json::parse(**text);
    if (!parsed) return base::fail("parse Claude settings", parsed.error());
    settings = std::move(*parsed);
  }
  auto added = append_scoped_allow_rules(settings, rules);
  if (!added) return base::fail(added.error());
  if (!*added) return {};
  auto target = base::files::follow_links(path);
  if (!target) return base::fail("write Claude settings", target.error());
  if (target->has_parent_path()) {
    std::error_code error;
    fs::create_directories(target->parent_path(), error);
    if (error) return base::fail("create Claude settings directory", error.message());
  }
  // A new file is the user's alone; an existing one keeps its mode.
  if (auto written = base::files::replace_file(path, settings_text(settings), {.new_file_mode = 0600}); !written) {
    return base::fail("write Claude settings", written.error());
  }
  return {};
}

boost::asio::awaitable<base::Status> persist_scoped_allow_rules(base::rt::Runtime& runtime,
                                                                std::optional<fs::path> home,
                                                                std::vector<std::string> rules) {
  auto path = claude_settings_path(home);
  if (!path) co_return base::fail(path.error());
  std::function<base::Status()> job = [target = *path, list = rules] {
    return persist_scoped_allow_rules_blocking(target, list);
  };
  auto outcome = co_await runtime.spawn_blocking(std::move(job));
  if (!outcome) co_return base::fail("background task failed");
  co_return *outcome;
}

}  // namespace kivo_tovik_agent_claude::permissions
