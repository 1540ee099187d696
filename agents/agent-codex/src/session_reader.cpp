// Codex rollout text into session snapshots, and the shared JSON text helpers.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "kivo_tovik_agent_codex/session_reader/rollout.h"
#include "kivo_tovik_agent_codex/session_reader/snapshot.h"

namespace kivo_tovik_agent_codex::session_reader {

using Value = base::json::Value;
using Kind = CodexHistoryItem::Kind;

namespace snapshot {

std::optional<std::string> non_empty(std::string_view text) {
  const auto trimmed = base::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> string_field(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return non_empty(it->get_ref<const std::string&>());
  if (it->is_boolean() || it->is_number()) return it->dump();
  return std::nullopt;
}

std::optional<std::string> normalized_content_parts(const Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::string joined;
  for (const Value& part : *value) {
    if (part.is_string()) {
      joined += part.get_ref<const std::string&>();
    } else if (part.is_object()) {
      const auto text = part.find("text");
      if (text != part.end() && text->is_string()) joined += text->get_ref<const std::string&>();
    }
  }
  return non_empty(joined);
}

std::optional<std::string> normalized_text(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return non_empty(value->get_ref<const std::string&>());
  if (value->is_array()) return normalized_content_parts(value);
  return non_empty(value->dump());
}

std::string value_to_string(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<Value> parse_json_value(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return *value;
  const auto& text = value->get_ref<const std::string&>();
  Value parsed = Value::parse(text, nullptr, false);
  if (parsed.is_discarded()) return *value;
  return parsed;
}

CodexClientKind client_kind_from_origin(const std::optional<std::string>& origin,
                                        const std::optional<std::string>& source) {
  for (const auto* candidate : {&source, &origin}) {
    if (!*candidate) continue;
    const auto trimmed = base::text::trim(**candidate);
    if (trimmed.empty()) continue;
    const std::string lower = base::text::to_ascii_lower(trimmed);
    if (lower == "cli" || lower.find("codex-tui") != std::string::npos || lower.ends_with("-tui")) {
      return CodexClientKind::kCli;
    }
    if (lower == "desktop" || lower == "vscode" || lower == "app" || lower.find("codex desktop") != std::string::npos) {
      return CodexClientKind::kDesktop;
    }
  }
  return CodexClientKind::kUnknown;
}

}  // namespace snapshot

namespace rollout {
namespace {

using snapshot::normalized_content_parts;
using snapshot::normalized_text;
using snapshot::parse_json_value;
using snapshot::string_field;

constexpr std::string_view kExitMarker = "Process exited with code ";
// The synthetic ids of messages taken from event messages.
constexpr std::string_view kEventUserPrefix = "codex-user-";
constexpr std::string_view kEventAgentPrefix = "codex-agent-";

// Context blocks Codex injects as user messages; they never become a title.
constexpr std::array<std::string_view, 8> kInjectedBlocks = {
    "<environment_context>",   "<app-context>",          "<collaboration_mode>",
    "<apps_instructions>",     "<recommended_plugins>",  "<plugins_instructions>",
    "<permissions instructions>", "# AGENTS.md instructions for ",
};

constexpr std::size_t kTitleScalars = 80;

const Value kNull;

const Value& field_or_null(const Value& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const Value* member_ptr(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string(const Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::optional<Value> parse_line(std::string_view line) {
  const auto trimmed = base::text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  Value parsed = Value::parse(trimmed.begin(), trimmed.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Calls `fn(index, line)` for every line of `text`, blank and broken ones included;
// `fn` returns false to stop.
template <class F>
void for_each_line(std::string_view text, F fn) {
  std::size_t index = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto lf = text.find('\n', pos);
    const auto end = lf == std::string_view::npos ? text.size() : lf;
    if (!fn(index, text.substr(pos, end - pos))) return;
    ++index;
    if (lf == std::string_view::npos) return;
    pos = lf + 1;
  }
}

bool counts_as_response_message(std::string_view line) {
  const auto parsed = parse_line(line);
  if (!parsed || !parsed->is_object() || !is_string(field_or_null(*parsed, "type"), "response_item")) return false;
  const Value& payload = field_or_null(*parsed, "payload");
  if (!is_string(field_or_null(payload, "type"), "message")) return false;
  const Value& role = field_or_null(payload, "role");
  return is_string(role, "user") || is_string(role, "assistant");
}

CodexToolStatus exit_code_status(const std::optional<std::int64_t>& code) {
  return code && *code != 0 ? CodexToolStatus::kFailed : CodexToolStatus::kCompleted;
}

std::optional<std::int64_t> integer_of(const Value& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

bool is_request_user_input(std::string_view name) {
  return name == "request_user_input" || name.ends_with("__request_user_input");
}

void cancel_running(std::vector<CodexHistoryItem>& items) {
  for (auto& item : items) {
    if (item.kind == Kind::kTool && item.status == CodexToolStatus::kRunning) item.status = CodexToolStatus::kCancelled;
  }
}

bool any_running(const std::vector<CodexHistoryItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const CodexHistoryItem& item) {
    return item.kind == Kind::kTool && item.status == CodexToolStatus::kRunning;
  });
}

std::optional<std::string> derived_title(const std::vector<CodexHistoryItem>& items) {
  for (const auto& item : items) {
    if (item.kind != Kind::kUserMessage) continue;
    const auto text = base::text::trim_start(item.text);
    if (std::any_of(kInjectedBlocks.begin(), kInjectedBlocks.end(),
                    [&](std::string_view block) { return text.starts_with(block); })) {
      continue;
    }
    std::string joined;
    for (const auto word : base::text::split_white_space(text)) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(word);
    }
    if (joined.empty()) continue;
    if (base::text::scalar_count(joined) <= kTitleScalars) return joined;
    std::string cut(base::text::truncate_scalars(joined, kTitleScalars - 1));
    cut.append("\u2026");
    return cut;
  }
  return std::nullopt;
}

std::optional<std::string> preview_of(const std::vector<CodexHistoryItem>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto offered = snapshot::non_empty(it->kind == Kind::kTool ? it->name : it->text);
    if (offered) return offered;
  }
  return std::nullopt;
}

// The working state of one parse.
struct Parse {
  CodexSessionSnapshot snapshot;
  CallIndex calls;
  bool has_response_messages = false;
  bool aborted = false;
  bool answered = false;
  CodexSessionPhase activity = CodexSessionPhase::kIdle;

  void add_message(Kind kind, std::string id, std::string text, const std::optional<std::string>& timestamp) {
    CodexHistoryItem item;
    item.kind = kind;
    item.id = std::move(id);
    item.text = std::move(text);
    item.timestamp = timestamp;
    snapshot.items.push_back(std::move(item));
    if (kind == Kind::kUserMessage) {
      aborted = false;
      activity = CodexSessionPhase::kRunning;
    } else if (kind == Kind::kAssistantMessage) {
      answered = true;
    }
  }

  void add_tool(std::string id, std::string name, std::optional<Value> input, CodexToolStatus status,
                const std::optional<std::string>& timestamp) {
    CodexHistoryItem item;
    item.kind = Kind::kTool;
    item.id = std::move(id);
    item.name = std::move(name);
    item.input = std::move(input);
    item.status = status;
    item.timestamp = timestamp;
    calls.emplace_back(item.id, snapshot.items.size());
    snapshot.items.push_back(std::move(item));
  }

  void response_item(const Value& payload, const std::string& line_no, const std::optional<std::string>& timestamp) {
    const Value& type = field_or_null(payload, "type");
    if (!type.is_string()) return;
    const auto& kind = type.get_ref<const std::string&>();
    if (kind == "message") {
      auto text = normalized_content_parts(member_ptr(payload, "content"));
      if (!text) return;
      auto id = string_field(payload, "id").value_or("codex-message-" + line_no);
      const Value& role = field_or_null(payload, "role");
      if (is_string(role, "user")) {
        add_message(Kind::kUserMessage, std::move(id), std::move(*text), timestamp);
      } else if (is_string(role, "assistant")) {
        const bool commentary = is_string(field_or_null(payload, "phase"), "commentary");
        add_message(commentary ? Kind::kCommentary : Kind::kAssistantMessage, std::move(id), std::move(*text),
                    timestamp);
      }
    } else if (kind == "function_call") {
      auto id = string_field(payload, "call_id");
      if (!id) id = string_field(payload, "id");
      auto name = string_field(payload, "name").value_or("tool");
      activity = is_request_user_input(name) ? CodexSessionPhase::kWaitingUserInput : CodexSessionPhase::kRunning;
      add_tool(id.value_or("codex-tool-" + line_no), std::move(name),
               parse_json_value(member_ptr(payload, "arguments")), CodexToolStatus::kRunning, timestamp);
    } else if (kind == "web_search_call") {
      auto id = string_field(payload, "call_id");
      if (!id) id = string_field(payload, "id");
      auto query = string_field(payload, "query");
      if (!query) query = string_field(payload, "input");
      std::optional<Value> input;
      if (query) input = Value(*query);
      add_tool(id.value_or("codex-web-search-" + line_no), "web_search", std::move(input), CodexToolStatus::kRunning,
               timestamp);
      activity = CodexSessionPhase::kRunning;
    } else if (kind == "custom_tool_call") {
      auto id = string_field(payload, "call_id");
      if (!id) id = string_field(payload, "id");
      auto name = string_field(payload, "name").value_or("tool");
      const bool completed = string_field(payload, "status") == std::optional<std::string>("completed");
      if (!completed) activity = CodexSessionPhase::kRunning;
      add_tool(id.value_or("codex-custom-tool-" + line_no), std::move(name),
               parse_json_value(member_ptr(payload, "input")),
               completed ? CodexToolStatus::kCompleted : CodexToolStatus::kRunning, timestamp);
    } else if (kind == "function_call_output") {
      const auto call_id = string_field(payload, "call_id");
      if (!call_id) return;
      update_tool(snapshot.items, calls, *call_id, normalized_text(member_ptr(payload, "output")), exit_text_status);
    } else if (kind == "custom_tool_call_output") {
      const auto call_id = string_field(payload, "call_id");
      if (!call_id) return;
      const auto parsed = parse_json_value(member_ptr(payload, "output"));
      std::optional<std::string> output;
      if (parsed) output = normalized_text(member_ptr(*parsed, "output"));
      if (!output) output = normalized_text(member_ptr(payload, "output"));
      std::optional<std::int64_t> exit_code;
      if (parsed) exit_code = integer_of(field_or_null(field_or_null(*parsed, "metadata"), "exit_code"));
      // The rule's input is the exit code, known here only.
      const CodexToolStatus status = exit_code_status(exit_code);
      update_tool(snapshot.items, calls, *call_id, std::move(output),
                  status == CodexToolStatus::kFailed
                      ? +[](const std::optional<std::string>&) { return CodexToolStatus::kFailed; }
                      : +[](const std::optional<std::string>&) { return CodexToolStatus::kCompleted; });
    }
  }

  void event_msg(const Value& payload, const std::string& line_no, const std::optional<std::string>& timestamp) {
    const Value& type = field_or_null(payload, "type");
    if (!type.is_string()) return;
    const auto& kind = type.get_ref<const std::string&>();
    if (kind == "user_message" || kind == "agent_message") {
      if (has_response_messages) return;
      auto text = normalized_text(member_ptr(payload, "message"));
      if (!text) return;
      if (kind == "user_message") {
        add_message(Kind::kUserMessage, std::string(kEventUserPrefix) + line_no, std::move(*text), timestamp);
      } else {
        const bool commentary = is_string(field_or_null(payload, "phase"), "commentary");
        add_message(commentary ? Kind::kCommentary : Kind::kAssistantMessage, std::string(kEventAgentPrefix) + line_no,
                    std::move(*text), timestamp);
      }
    } else if (kind == "task_started") {
      aborted = false;
      activity = CodexSessionPhase::kRunning;
    } else if (kind == "turn_aborted") {
      cancel_running(snapshot.items);
      aborted = true;
      activity = CodexSessionPhase::kIdle;
    } else if (kind == "task_complete") {
      if (!any_running(snapshot.items)) activity = CodexSessionPhase::kIdle;
    } else if (kind == "context_compacted") {
      activity = CodexSessionPhase::kContextCompacted;
    }
  }

  void line(const Value& parsed, std::uint64_t number) {
    if (!parsed.is_object()) return;
    std::optional<std::string> timestamp;
    if (const Value& ts = field_or_null(parsed, "timestamp"); ts.is_string()) {
      timestamp = ts.get<std::string>();
      snapshot.updated_at = timestamp;
    }
    const Value& type = field_or_null(parsed, "type");
    if (!type.is_string()) return;
    const auto& kind = type.get_ref<const std::string&>();
    const Value& payload = field_or_null(parsed, "payload");
    const std::string line_no = std::to_string(number);
    if (kind == "session_meta") {
      if (auto id = string_field(payload, "id")) snapshot.session_id = std::move(*id);
      if (auto cwd = string_field(payload, "cwd")) snapshot.cwd = std::move(*cwd);
      if (auto title = string_field(payload, "title")) snapshot.title = std::move(*title);
      snapshot.metadata = payload;
      auto origin = string_field(payload, "origin");
      if (!origin) origin = string_field(payload, "originator");
      snapshot.client_kind = snapshot::client_kind_from_origin(origin, string_field(payload, "source"));
    } else if (kind == "turn_context") {
      if (auto cwd = string_field(payload, "cwd")) snapshot.cwd = std::move(*cwd);
    } else if (kind == "response_item") {
      response_item(payload, line_no, timestamp);
    } else if (kind == "event_msg") {
      event_msg(payload, line_no, timestamp);
    }
  }

  void finish() {
    auto& s = snapshot;
    if (aborted) {
      cancel_running(s.items);
      s.phase = CodexSessionPhase::kIdle;
    } else if (any_running(s.items)) {
      s.phase = CodexSessionPhase::kRunning;
    } else if (activity == CodexSessionPhase::kRunning && answered) {
      s.phase = CodexSessionPhase::kIdle;
    } else {
      s.phase = activity;
    }
    if (!s.title && !s.items.empty()) s.title = derived_title(s.items);
    s.preview = preview_of(s.items);
  }
};

}  // namespace

CodexToolStatus exit_text_status(const std::optional<std::string>& output) {
  if (!output) return CodexToolStatus::kCompleted;
  const auto at = output->find(kExitMarker);
  if (at == std::string::npos) return CodexToolStatus::kCompleted;
  const char* begin = output->data() + at + kExitMarker.size();
  const char* end = output->data() + output->size();
  const char* digits_end = begin;
  while (digits_end < end && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
  std::int64_t code = 0;
  const auto [ptr, ec] = std::from_chars(begin, digits_end, code);
  if (ec != std::errc() || ptr != digits_end) code = 0;
  return exit_code_status(code);
}

void update_tool(std::vector<CodexHistoryItem>& items, const CallIndex& index, std::string_view call_id,
                 std::optional<std::string> output, StatusRule rule) {
  for (auto it = index.rbegin(); it != index.rend(); ++it) {
    if (it->first != call_id) continue;
    if (it->second >= items.size() || items[it->second].kind != Kind::kTool) return;
    auto& item = items[it->second];
    item.status = rule(output);
    item.output = std::move(output);
    return;
  }
}

bool has_response_messages(std::string_view text) {
  bool found = false;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    found = counts_as_response_message(line);
    return !found;
  });
  return found;
}

bool is_event_message_id(std::string_view id) {
  return id.starts_with(kEventUserPrefix) || id.starts_with(kEventAgentPrefix);
}

std::optional<CodexSessionSnapshot> parse_rollout_snapshot_from_line(std::string_view text, std::string session_id,
                                                                     std::optional<std::filesystem::path> rollout_path,
                                                                     std::uint64_t line_offset, bool responses_before) {
  Parse parse;
  parse.has_response_messages = responses_before || has_response_messages(text);
  parse.snapshot.session_id = std::move(session_id);
  parse.snapshot.rollout_path = std::move(rollout_path);
  for_each_line(text, [&](std::size_t index, std::string_view line) {
    if (auto parsed = parse_line(line)) parse.line(*parsed, line_offset + index);
    return true;
  });
  auto& s = parse.snapshot;
  if (s.items.empty() && !s.title && !s.cwd) return std::nullopt;
  parse.finish();
  return std::move(parse.snapshot);
}

}  // namespace rollout
}  // namespace kivo_tovik_agent_codex::session_reader
