// Managed hook and status-line entries in Claude Code's user settings.
#include "kivo_tovik_agent_claude/installer.h"

#include <unistd.h>

#include <system_error>
#include <vector>

#include "base/files/safe_write.h"
#include "base/text.h"
#include "kivo_tovik_agent_claude/permissions.h"
#include "kivo_tovik_core/agent_homes.h"

namespace kivo_tovik_agent_claude::installer {
namespace {

namespace agent_homes = kivo_tovik_core::agent_homes;
namespace fs = std::filesystem;
using Value = base::json::Value;

constexpr std::string_view kManagedMarker = "kivo-hooks managed";

// The scalar at `pos` of UTF-8 text and its length; an invalid byte counts as one
// non-space scalar.
std::pair<char32_t, std::size_t> scalar_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {b, 1};
  char32_t c = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, len};
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

const std::string* string_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : it->get_ptr<const std::string*>();
}

// The command runs the bridge with a Claude provider; the rest of the command when so.
std::optional<std::string> claude_bridge_command_rest(const Value& entry) {
  const auto* type = string_member(entry, "type");
  const auto* command = string_member(entry, "command");
  if (type == nullptr || *type != "command" || command == nullptr) return std::nullopt;
  auto split = split_command(*command);
  if (!split || !is_hook_bridge_executable(split->first)) return std::nullopt;
  const auto provider = command_argument(split->second, "--provider");
  if (!provider || (*provider != "claude-code" && *provider != "claudecode" && *provider != "claude")) {
    return std::nullopt;
  }
  return std::move(split->second);
}

struct Paths {
  fs::path settings;
  fs::path backup;
};

base::Result<Paths> paths_of(const InstallTarget& target) {
  auto settings = claude_settings_path(target.home);
  if (!settings) return std::unexpected(settings.error());
  auto backup = claude_statusline_backup_path(target.home);
  if (!backup) return std::unexpected(backup.error());
  return Paths{std::move(*settings), std::move(*backup)};
}

// The settings document: {} when the file is missing.
base::Result<Value> read_settings(const fs::path& path) {
  auto text = base::files::read_text(path);
  if (!text) return base::fail("read failed", text.error());
  if (!*text) return Value::object();
  auto parsed = base::json::parse(**text);
  if (!parsed) return base::fail("parse failed", parsed.error());
  return std::move(*parsed);
}

base::Status write_document(const fs::path& path, const Value& document) {
  // A new file is the user's alone; an existing one keeps its mode.
  return base::files::replace_file(path, permissions::settings_text(document), {.new_file_mode = 0600});
}

// Saves the current status line unless it is the managed one. A line that is not ours is
// the user's newest (set before the first install or while the integration was on) and
// replaces any older backup, so an uninstall never brings back a line the user left.
base::Status backup_existing_statusline(const Value& settings, const fs::path& backup) {
  const auto current = settings.find("statusLine");
  if (current != settings.end() && is_kivo_claude_status_line(*current)) return {};
  std::error_code error;
  Value saved = Value::object();
  saved["hadStatusLine"] = current != settings.end();
  if (current != settings.end()) saved["statusLine"] = *current;
  fs::create_directories(backup.parent_path(), error);
  if (error) return base::fail("statusLine backup failed", error.message());
  if (auto written = write_document(backup, saved); !written) {
    return base::fail("statusLine backup failed", written.error());
  }
  return {};
}

// Puts the saved status line back, or removes the managed one.
void restore_or_remove_statusline(Value& settings, const fs::path& backup) {
  std::optional<Value> restored;
  if (auto text = base::files::read_text(backup); text && *text) {
    if (auto saved = base::json::parse(**text); saved && saved->is_object()) {
      const auto had = saved->find("hadStatusLine");
      const auto line = saved->find("statusLine");
      if (had != saved->end() && had->is_boolean() && had->get<bool>() && line != saved->end()) restored = *line;
    }
  }
  if (restored) {
    settings["statusLine"] = std::move(*restored);
  } else {
    settings.erase("statusLine");
  }
}

}  // namespace

base::Result<fs::path> claude_settings_path(const std::optional<fs::path>& home) {
  return agent_homes::agent_file(home, &agent_homes::claude_config_dir, "settings.json");
}

base::Result<fs::path> claude_statusline_backup_path(const std::optional<fs::path>& home) {
  return agent_homes::agent_file(home, &agent_homes::claude_config_dir, "kivo-tovik-statusline-backup.json");
}

Value managed_hook_command(std::string_view bridge, std::string_view bridge_event) {
  std::string command(bridge);
  command.append(" --provider claude --event ").append(bridge_event);
  Value entry = Value::object();
  entry["command"] = std::move(command);
  entry["type"] = "command";
  return entry;
}

Value managed_statusline_command(std::string_view bridge) {
  std::string command(bridge);
  command.append(" --provider claude --status-line");
  Value line = Value::object();
  line["command"] = std::move(command);
  line["refreshInterval"] = 60;
  line["type"] = "command";
  return line;
}

std::optional<std::pair<std::string, std::string>> split_command(std::string_view command) {
  const std::string_view text = base::text::trim_start(command);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 1))};
  }
  if (text.front() == '\'') {
    std::string executable;
    std::size_t pos = 1;
    for (;;) {
      const auto close = text.find('\'', pos);
      if (close == std::string_view::npos) return std::nullopt;
      executable.append(text.substr(pos, close - pos));
      if (text.substr(close + 1, 3) == "\\''") {
        executable.push_back('\'');
        pos = close + 4;
        continue;
      }
      return std::pair{std::move(executable), std::string(text.substr(close + 1))};
    }
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [c, len] = scalar_at(text, pos);
    if (base::text::is_white_space(c)) break;
    pos += len;
  }
  return std::pair{std::string(text.substr(0, pos)), std::string(text.substr(pos))};
}

bool command_flag(std::string_view text, std::string_view flag) {
  for (const auto word : ascii_words(text)) {
    if (word == flag) return true;
  }
  return false;
}

std::optional<std::string> command_argument(std::string_view text, std::string_view flag) {
  const auto words = ascii_words(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == flag) {
      if (i + 1 < words.size()) return std::string(words[i + 1]);
      return std::nullopt;
    }
    if (words[i].size() > flag.size() && words[i].starts_with(flag) && words[i][flag.size()] == '=') {
      return std::string(words[i].substr(flag.size() + 1));
    }
  }
  return std::nullopt;
}

bool is_hook_bridge_executable(std::string_view executable) {
  const auto slash = executable.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  return base::text::equals_ignore_ascii_case(name, "kivo-hook-bridge") ||
         base::text::equals_ignore_ascii_case(name, "kivo-hook-bridge.exe");
}

bool is_kivo_claude_hook(const Value& entry) {
  if (const auto* description = string_member(entry, "description"); description && *description == kManagedMarker) {
    return true;
  }
  return claude_bridge_command_rest(entry).has_value();
}

bool is_kivo_claude_status_line(const Value& status_line) {
  const auto rest = claude_bridge_command_rest(status_line);
  return rest && (command_flag(*rest, "--status-line") || command_flag(*rest, "--statusline"));
}

void remove_kivo_claude_hooks(Value& hooks) {
  if (!hooks.is_object()) return;
  for (auto& [event, groups] : hooks.items()) {
    if (!groups.is_array()) continue;
    Value kept = Value::array();
    for (auto& group : groups) {
      auto* entries = group.is_object() && group.contains("hooks") ? &group["hooks"] : nullptr;
      if (entries == nullptr || !entries->is_array() || entries->empty()) {
        kept.push_back(std::move(group));
        continue;
      }
      Value others = Value::array();
      for (auto& entry : *entries) {
        if (!is_kivo_claude_hook(entry)) others.push_back(std::move(entry));
      }
      if (others.empty()) continue;
      *entries = std::move(others);
      kept.push_back(std::move(group));
    }
    groups = std::move(kept);
  }
}

base::Result<std::string> install(const InstallTarget& target) {
  auto paths = paths_of(target);
  if (!paths) return std::unexpected(paths.error());
  const auto bridge = bridge_command_in(target.bridge_dir);
  if (!bridge) {
    const auto dir = target.bridge_dir ? base::text::from_utf8_lossy(target.bridge_dir->native()) : "(unknown)";
    return base::fail("kivo-hook-bridge not found in " + dir);
  }
  // The whole read-modify-write under the file's lock: concurrent edits in this process
  // (another install, an allow rule) never overwrite each other.
  const base::files::FileLock lock(paths->settings);
  auto settings = read_settings(paths->settings);
  if (!settings) return std::unexpected(settings.error());
  if (!settings->is_object()) return base::fail("settings root is not a JSON object");
  if (!settings->contains("hooks")) (*settings)["hooks"] = Value::object();
  Value& hooks = (*settings)["hooks"];
  const auto shown = base::text::from_utf8_lossy(paths->settings.native());
  if (!hooks.is_object()) return base::fail("settings hooks is not a JSON object in " + shown);
  // An event value that is not an array is the user's: refused, never replaced.
  for (const auto& row : CLAUDE_HOOK_EVENTS) {
    const auto groups = hooks.find(std::string(row.claude_event));
    if (groups != hooks.end() && !groups->is_array()) {
      return base::fail("settings hooks." + std::string(row.claude_event) + " is not a JSON array in " + shown);
    }
  }
  remove_kivo_claude_hooks(hooks);
  for (const auto& row : CLAUDE_HOOK_EVENTS) {
    Value group = Value::object();
    group["hooks"] = Value::array({managed_hook_command(*bridge, row.bridge_event)});
    group["matcher"] = std::string(row.matcher);
    Value& groups = hooks[std::string(row.claude_event)];
    if (!groups.is_array()) groups = Value::array();
    groups.push_back(std::move(group));
  }
  if (auto saved = backup_existing_statusline(*settings, paths->backup); !saved) {
    return std::unexpected(saved.error());
  }
  (*settings)["statusLine"] = managed_statusline_command(*bridge);
  std::error_code ignored;
  fs::create_directories(paths->settings.parent_path(), ignored);
  if (auto written = write_document(paths->settings, *settings); !written) {
    return base::fail("write failed", written.error());
  }
  return "installed hooks and statusLine to " + base::text::from_utf8_lossy(paths->settings.native());
}

base::Result<std::string> uninstall(const InstallTarget& target) {
  auto paths = paths_of(target);
  if (!paths) return std::unexpected(paths.error());
  const std::string done = "uninstalled hooks and statusLine from " +
                           base::text::from_utf8_lossy(paths->settings.native());
  const base::files::FileLock lock(paths->settings);
  // A backup outliving this uninstall would later put an old status line over one the
  // user set meanwhile; it goes only once the settings no longer need it (written, or
  // never there), so a failed write leaves the user's line recoverable.
  const auto drop_backup = [&] {
    std::error_code ignored;
    fs::remove(paths->backup, ignored);
  };
  auto text = base::files::read_text(paths->settings);
  if (!text) return base::fail("read failed", text.error());
  if (!*text) {
    drop_backup();
    return done;
  }
  auto settings = base::json::parse(**text);
  if (!settings) return base::fail("parse failed", settings.error());
  if (!settings->is_object()) return base::fail("settings root is not a JSON object");
  if (auto hooks = settings->find("hooks"); hooks != settings->end() && hooks->is_object()) {
    remove_kivo_claude_hooks(*hooks);
  }
  if (auto line = settings->find("statusLine"); line != settings->end() && is_kivo_claude_status_line(*line)) {
    restore_or_remove_statusline(*settings, paths->backup);
  }
  if (auto written = write_document(paths->settings, *settings); !written) {
    return base::fail("write failed", written.error());
  }
  drop_backup();
  return done;
}

}  // namespace kivo_tovik_agent_claude::installer
