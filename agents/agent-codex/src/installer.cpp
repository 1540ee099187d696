// Managed hook entries in Codex's hooks file and legacy hook script removal.
#include "kivo_tovik_agent_codex/installer.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/files/safe_write.h"
#include "base/text.h"
#include "kivo_tovik_core/agent_homes.h"

namespace kivo_tovik_agent_codex::installer {
namespace {

namespace agent_homes = kivo_tovik_core::agent_homes;
namespace fs = std::filesystem;
using Value = base::json::Value;

const std::string* string_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : it->get_ptr<const std::string*>();
}

Value sorted_keys(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const std::string& key : keys) out[key] = sorted_keys(value.at(key));
  return out;
}

bool is_managed_hook(const Value& entry) {
  if (const auto* description = string_member(entry, "description"); description && *description == kManagedMarker) {
    return true;
  }
  const auto* command = string_member(entry, "command");
  return command != nullptr && command->find(kBridgeProgram) != std::string::npos &&
         command->find("--provider codex") != std::string::npos;
}

// Drops the managed entries of one event array, and a group only when nothing of it is
// left; the user's entries sharing a group with ours stay. How many entries went.
std::size_t remove_managed_hooks(Value& groups) {
  Value kept = Value::array();
  std::size_t removed = 0;
  for (auto& group : groups) {
    if (!is_managed_hook_entry(group)) {
      kept.push_back(std::move(group));
      continue;
    }
    Value others = Value::array();
    for (auto& entry : group["hooks"]) {
      if (is_managed_hook(entry)) {
        ++removed;
      } else {
        others.push_back(std::move(entry));
      }
    }
    if (others.empty()) continue;
    group["hooks"] = std::move(others);
    kept.push_back(std::move(group));
  }
  groups = std::move(kept);
  return removed;
}

base::Status write_document(const fs::path& path, const Value& document) {
  return base::files::replace_file(path, hooks_text(document), {.new_file_mode = 0600});
}

std::string shown(const fs::path& path) { return base::text::from_utf8_lossy(path.native()); }

}  // namespace

base::Result<fs::path> codex_hooks_json_path(const std::optional<fs::path>& home) {
  return agent_homes::agent_file(home, &agent_homes::codex_home, "hooks.json");
}

base::Result<fs::path> legacy_codex_hooks_dir(const std::optional<fs::path>& home) {
  return agent_homes::agent_file(home, &agent_homes::codex_home, "hooks");
}

Value managed_hook_command(std::string_view bridge, std::string_view bridge_event,
                           std::optional<std::uint64_t> timeout) {
  std::string command(bridge);
  command.append(" --provider codex --event ").append(bridge_event);
  Value entry = Value::object();
  entry["command"] = std::move(command);
  entry["description"] = std::string(kManagedMarker);
  if (timeout) entry["timeout"] = *timeout;
  entry["type"] = "command";
  return entry;
}

bool is_managed_hook_entry(const Value& group) {
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array() || hooks->empty()) return false;
  return std::any_of(hooks->begin(), hooks->end(), is_managed_hook);
}

std::size_t remove_legacy_managed_hook_scripts(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    std::error_code kind_error;
    if (!fs::is_regular_file(path, kind_error)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (!base::text::is_valid_utf8(content) || content.find(kManagedMarker) == std::string::npos) continue;
    std::error_code remove_error;
    if (fs::remove(path, remove_error) && !remove_error) ++removed;
  }
  return removed;
}

base::Result<std::vector<std::string>> read_managed_commands(const fs::path& hooks_file) {
  auto text = base::files::read_text(hooks_file);
  if (!text) return base::fail("read failed", text.error());
  std::vector<std::string> out;
  if (!*text) return out;
  auto document = base::json::parse(**text);
  if (!document) return base::fail("parse failed", document.error());
  if (!document->is_object() || !document->contains("hooks") || !(*document)["hooks"].is_object()) return out;
  for (const auto& [event, groups] : (*document)["hooks"].items()) {
    if (!groups.is_array()) continue;
    for (const Value& group : groups) {
      if (!is_managed_hook_entry(group)) continue;
      for (const Value& entry : group["hooks"]) {
        if (!is_managed_hook(entry)) continue;
        if (const auto* command = string_member(entry, "command")) out.push_back(*command);
      }
    }
  }
  return out;
}

std::string hooks_text(const Value& document) { return base::json::write_pretty(sorted_keys(document)); }

base::Result<InstallOutcome> install(const InstallTarget& target) {
  auto path = codex_hooks_json_path(target.home);
  if (!path) return std::unexpected(path.error());
  auto legacy = legacy_codex_hooks_dir(target.home);
  if (!legacy) return std::unexpected(legacy.error());
  const auto bridge = bridge_command_in(target.bridge_dir);
  if (!bridge) {
    const auto dir = target.bridge_dir ? shown(*target.bridge_dir) : std::string("(unknown)");
    return base::fail("kivo-hook-bridge not found in " + dir);
  }
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  if (error) return base::fail("mkdir failed", error.message());
  InstallOutcome outcome;
  {
    // The read-modify-write under the file's lock: concurrent edits in this process
    // never overwrite each other.
    const base::files::FileLock lock(*path);
    auto text = base::files::read_text(*path);
    if (!text) return base::fail("read failed", text.error());
    Value document = Value::object();
    if (*text) {
      auto parsed = base::json::parse(**text);
      if (!parsed) return base::fail("parse failed", parsed.error());
      document = std::move(*parsed);
    }
    if (!document.is_object()) return base::fail("hooks.json root is not an object");
    // A value of the user's that is not the shape we edit is refused, never replaced.
    if (!document.contains("hooks")) document["hooks"] = Value::object();
    Value& hooks = document["hooks"];
    if (!hooks.is_object()) return base::fail("\"hooks\" is not a JSON object in " + shown(*path));
    for (const auto& row : CODEX_HOOK_EVENTS) {
      const auto groups = hooks.find(std::string(row.codex_event));
      if (groups != hooks.end() && !groups->is_array()) {
        return base::fail("\"hooks." + std::string(row.codex_event) + "\" is not a JSON array in " + shown(*path));
      }
    }
    for (const auto& row : CODEX_HOOK_EVENTS) {
      Value entry = managed_hook_command(*bridge, row.bridge_event, row.timeout);
      outcome.commands.push_back(entry["command"].get<std::string>());
      Value group = Value::object();
      group["matcher"] = "*";
      group["hooks"] = Value::array({std::move(entry)});
      Value& groups = hooks[std::string(row.codex_event)];
      if (groups.is_array()) {
        (void)remove_managed_hooks(groups);
        groups.push_back(std::move(group));
      } else {
        groups = Value::array({std::move(group)});
      }
    }
    if (auto written = write_document(*path, document); !written) return base::fail("write failed", written.error());
  }
  const auto removed = remove_legacy_managed_hook_scripts(*legacy);
  outcome.message = "installed hooks to " + shown(*path) + "; removed " + std::to_string(removed) +
                    " legacy hook files";
  outcome.hooks_file = std::move(*path);
  return outcome;
}

base::Result<std::string> uninstall(const InstallTarget& target) {
  auto path = codex_hooks_json_path(target.home);
  if (!path) return std::unexpected(path.error());
  auto legacy = legacy_codex_hooks_dir(target.home);
  if (!legacy) return std::unexpected(legacy.error());
  std::size_t groups_removed = 0;
  {
    const base::files::FileLock lock(*path);
    auto text = base::files::read_text(*path);
    if (!text) return base::fail("read failed", text.error());
    if (*text) {
      auto document = base::json::parse(**text);
      if (!document) return base::fail("parse failed", document.error());
      if (document->is_object()) {
        if (auto hooks = document->find("hooks"); hooks != document->end() && hooks->is_object()) {
          for (auto& [event, groups] : hooks->items()) {
            if (groups.is_array()) groups_removed += remove_managed_hooks(groups);
          }
        }
      }
      if (auto written = write_document(*path, *document); !written) {
        return base::fail("write failed", written.error());
      }
    }
  }
  const auto removed = remove_legacy_managed_hook_scripts(*legacy);
  return "removed " + std::to_string(groups_removed) + " hooks from " + shown(*path) + "; removed " +
         std::to_string(removed) + " legacy hook files";
}

}  // namespace kivo_tovik_agent_codex::installer
