// Claude Code transcripts, live-session files and the desktop session registry.
#include "kivo_tovik_agent_claude/session_reader.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "kivo_tovik_core/agent_homes.h"
#include "lines.h"
#include "whole_file.h"

namespace kivo_tovik_agent_claude::session_reader {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& object, std::string_view key) {
  const auto* value = member(object, key);
  return value == nullptr ? nullptr : value->get_ptr<const std::string*>();
}

std::optional<std::string> optional_string(const Value& object, std::string_view key) {
  if (const auto* text = string_member(object, key)) return *text;
  return std::nullopt;
}

// A whole signed decimal integer: one optional sign, digits only, no overflow.
std::optional<std::int64_t> whole_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed as a magnitude so that the minimum value fits.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// A JSON object read from a UTF-8 file; nothing when unreadable or not JSON.
std::optional<Value> read_json_file(const fs::path& path) {
  auto text = detail::read_whole_file(path);
  if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
  auto value = Value::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The message of one transcript line, if it is one.
std::optional<Message> parse_line(std::string_view raw, std::string_view session_id, std::uint64_t index) {
  const auto line = base::text::trim(raw);
  if (line.empty() || !base::text::is_valid_utf8(line)) return std::nullopt;
  const auto value = Value::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  if (const auto* meta = member(value, "isMeta"); meta && meta->is_boolean() && meta->get<bool>()) {
    return std::nullopt;
  }
  const auto* type = string_member(value, "type");
  if (type == nullptr) return std::nullopt;
  MessageRole role;
  if (*type == "user") {
    role = MessageRole::kUser;
    if (const auto* message = member(value, "message")) {
      if (const auto* content = string_member(*message, "content"); content && is_local_command_envelope(*content)) {
        return std::nullopt;
      }
    }
  } else if (*type == "assistant") {
    role = MessageRole::kAssistant;
  } else {
    return std::nullopt;
  }
  auto text = extract_message_text(value);
  if (!text) return std::nullopt;

  Message out;
  out.role = role;
  const Value* id = member(value, "uuid");
  if (id == nullptr) id = member(value, "id");
  if (id == nullptr) {
    if (const auto* message = member(value, "message")) id = member(*message, "id");
  }
  if (id != nullptr && id->is_string()) {
    out.id = id->get<std::string>();
  } else {
    out.id = stable_message_id(session_id, index, role, *text);
  }
  for (const char* key : {"timestamp", "created_at", "createdAt"}) {
    if (const auto* time = member(value, key)) {
      out.created_at = timestamp_to_unix(*time).value_or(0);
      break;
    }
  }
  out.text = std::move(*text);
  return out;
}

void collect_json_files_into(const fs::path& dir, std::vector<fs::path>& out, int depth) {
  // Links are followed; a bound on the depth ends a cycle of directory links.
  if (depth > 64) return;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return;
    std::error_code status_error;
    const auto path = it->path();
    if (fs::is_directory(path, status_error)) {
      collect_json_files_into(path, out, depth + 1);
    } else if (!status_error && path.extension() == ".json") {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<Message> parse_session_messages(std::string_view text, std::string_view session_id) {
  return parse_session_messages_from_line(text, session_id, 0);
}

std::vector<Message> parse_session_messages_from_line(std::string_view text, std::string_view session_id,
                                                      std::uint64_t start_line) {
  std::vector<Message> out;
  std::uint64_t index = start_line;
  detail::for_each_line(text, [&](std::string_view line) {
    if (auto message = parse_line(line, session_id, index)) out.push_back(std::move(*message));
    ++index;
  });
  return out;
}

std::string stable_message_id(std::string_view session_id, std::uint64_t line_index, MessageRole role,
                              std::string_view text) {
  base::hash::SipHasher13 hasher;
  hasher.write_str(session_id);
  hasher.write_u64(line_index);
  hasher.write_u64(role == MessageRole::kUser ? 0 : 1);
  hasher.write_str(text);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  return std::string("claude-jsonl-") + digits;
}

std::optional<std::string> extract_message_text(const Value& line) {
  const auto* message = member(line, "message");
  const auto* content = message == nullptr ? nullptr : member(*message, "content");
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& element : *content) {
    const auto* type = string_member(element, "type");
    const auto* text = string_member(element, "text");
    if (type == nullptr || *type != "text" || text == nullptr) continue;
    if (!joined) joined.emplace();
    joined->append(*text);
  }
  return joined;
}

bool is_local_command_envelope(std::string_view text) {
  const auto rest = base::text::trim_start(text);
  if (!rest.starts_with("<command-name>")) return false;
  for (const std::string_view tag :
       {"</command-name>", "<command-message>", "</command-message>", "<command-args>", "</command-args>"}) {
    if (rest.find(tag) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::int64_t> timestamp_to_unix(const Value& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (auto number = whole_decimal(text)) return number;
  auto parsed = base::time::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(parsed->instant).time_since_epoch().count();
}

std::optional<std::string> string_or_number(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

bool is_file_name_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id == "." || session_id == "..") return false;
  return session_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string project_directory_name(std::string_view cwd) {
  std::string name = base::text::from_utf8_lossy(cwd);
  for (char& c : name) {
    if (c == '/' || c == ':' || c == '\\') c = '-';
  }
  return name;
}

fs::path default_projects_dir() {
  auto paths = base::Paths::from_environment();
  const fs::path home = paths ? paths->home() : fs::path("~");
  return kivo_tovik_core::agent_homes::claude_config_dir(home) / "projects";
}

std::optional<fs::path> resolve_session_jsonl(std::string_view cwd, std::string_view session_id) {
  if (!is_file_name_session_id(session_id)) return std::nullopt;
  return default_projects_dir() / project_directory_name(cwd) / (std::string(session_id) + ".jsonl");
}

void collect_json_files(const fs::path& dir, std::vector<fs::path>& out) { collect_json_files_into(dir, out, 0); }

std::vector<LocalSessionMetadata> discover_local_session_metadata_in(const fs::path& dir) {
  std::vector<LocalSessionMetadata> out;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return out;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (it->path().extension() != ".json") continue;
    auto value = read_json_file(it->path());
    if (!value) continue;
    const auto* session_id = string_member(*value, "sessionId");
    const auto* pid = member(*value, "pid");
    if (session_id == nullptr || pid == nullptr || !pid->is_number_integer()) continue;
    if (!pid->is_number_unsigned() && pid->get<std::int64_t>() < 0) continue;
    if (pid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) continue;
    LocalSessionMetadata meta;
    meta.session_id = *session_id;
    meta.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    meta.cwd = optional_string(*value, "cwd");
    meta.kind = optional_string(*value, "kind");
    meta.entrypoint = optional_string(*value, "entrypoint");
    meta.desktop_session_id = optional_string(*value, "desktopSessionId");
    if (const auto* started = member(*value, "startedAt")) meta.started_at = string_or_number(*started);
    meta.raw = std::move(*value);
    out.push_back(std::move(meta));
  }
  return out;
}

std::optional<fs::path> default_desktop_session_registry_dir(const std::optional<fs::path>& home) {
  if (!home || home->empty()) return std::nullopt;
  return *home / "Library" / "Application Support" / "Claude" / "claude-code-sessions";
}

std::vector<ClaudeDesktopSessionMetadata> discover_desktop_session_metadata_in(const fs::path& dir) {
  std::vector<fs::path> files;
  collect_json_files(dir, files);
  std::vector<ClaudeDesktopSessionMetadata> out;
  for (const auto& file : files) {
    auto value = read_json_file(file);
    if (!value) continue;
    const auto* session_id = string_member(*value, "sessionId");
    const auto* cli_session_id = string_member(*value, "cliSessionId");
    if (session_id == nullptr || !session_id->starts_with("local_") || cli_session_id == nullptr ||
        base::text::is_blank(*cli_session_id)) {
      continue;
    }
    ClaudeDesktopSessionMetadata record;
    record.session_id = *session_id;
    record.cli_session_id = *cli_session_id;
    record.cwd = optional_string(*value, "cwd");
    if (const auto* created = member(*value, "createdAt")) record.created_at = string_or_number(*created);
    record.raw = std::move(*value);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace kivo_tovik_agent_claude::session_reader
