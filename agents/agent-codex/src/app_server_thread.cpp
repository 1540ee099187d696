// App-server thread objects as session snapshots.
#include "kivo_tovik_agent_codex/session_reader/app_server.h"

#include <string>

#include "base/text.h"

namespace kivo_tovik_agent_codex::session_reader::app_server {
namespace {

using Value = base::json::Value;
using snapshot::string_field;
using Kind = CodexHistoryItem::Kind;

using base::json::member;

std::optional<std::string> first_field(const Value& object, std::string_view a, std::string_view b) {
  if (auto v = string_field(object, a)) return v;
  return string_field(object, b);
}

// A string unchanged, anything else as its JSON text; nothing when neither key exists.
std::optional<std::string> text_or_json(const Value& object, std::string_view a, std::string_view b) {
  const Value* v = member(object, a);
  if (v == nullptr) v = member(object, b);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return base::json::write(*v);
}

std::optional<Value> copy_of(const Value& object, std::string_view key) {
  if (const Value* v = member(object, key)) return *v;
  return std::nullopt;
}

std::optional<std::string> string_of(const Value& object, std::string_view key) {
  if (const Value* v = member(object, key)) return snapshot::value_to_string(*v);
  return std::nullopt;
}

std::string item_id(const Value& item, std::size_t turn, std::size_t index) {
  if (const Value* id = member(item, "id")) {
    if (id->is_string()) {
      if (!base::text::trim(id->get_ref<const std::string&>()).empty()) return id->get<std::string>();
    } else if (id->is_number() || id->is_boolean()) {
      return base::json::write(*id);
    }
  }
  return "codex-app-item-" + std::to_string(turn) + "-" + std::to_string(index);
}

std::optional<CodexHistoryItem> parse_item(const Value& item, std::size_t turn, std::size_t index) {
  const Value* type = member(item, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  CodexHistoryItem out;
  out.id = item_id(item, turn, index);
  out.timestamp = text_or_json(item, "timestamp", "createdAt");
  if (t == "commandExecution" || t == "command" || t == "execve") {
    out.kind = Kind::kTool;
    out.name = "bash";
    out.input = copy_of(item, "command");
    out.output = member(item, "aggregatedOutput") != nullptr ? string_of(item, "aggregatedOutput") : string_of(item, "output");
    out.status = tool_status_from_app_server(member(item, "status"));
  } else if (t == "fileChange" || t == "applyPatch") {
    out.kind = Kind::kTool;
    out.name = "file_change";
    out.input = copy_of(item, "changes");
    out.output = string_of(item, "result");
    out.status = tool_status_from_app_server(member(item, "status"));
  } else if (t == "mcpToolCall") {
    out.kind = Kind::kTool;
    out.name = "mcp__" + string_field(item, "server").value_or("unknown") + "__" +
               string_field(item, "tool").value_or("tool");
    out.input = copy_of(item, "arguments");
    out.output = string_of(item, "result");
    out.status = tool_status_from_app_server(member(item, "status"));
  } else if (t == "userMessage") {
    const Value* content = member(item, "content");
    if (content == nullptr) return std::nullopt;
    auto text = snapshot::normalized_text(content);
    if (!text) text = snapshot::normalized_content_parts(content);
    if (!text) return std::nullopt;
    out.kind = Kind::kUserMessage;
    out.text = std::move(*text);
  } else if (t == "agentMessage") {
    auto text = string_field(item, "text");
    if (!text) return std::nullopt;
    out.kind = string_field(item, "phase") == std::optional<std::string>("commentary") ? Kind::kCommentary
                                                                                       : Kind::kAssistantMessage;
    out.text = std::move(*text);
  } else {
    return std::nullopt;
  }
  return out;
}

bool has_flag(const std::vector<std::string>& flags, std::string_view a, std::string_view b) {
  for (const auto& f : flags) {
    if (f == a || f == b) return true;
  }
  return false;
}

}  // namespace

CodexSessionPhase phase_from_app_server_status(const Value* status) {
  if (status == nullptr) return CodexSessionPhase::kIdle;
  const Value* type = member(*status, "type");
  if (type == nullptr || !type->is_string()) return CodexSessionPhase::kIdle;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "error" || t == "systemError") return CodexSessionPhase::kError;
  if (t != "active") return CodexSessionPhase::kIdle;
  const Value* list = member(*status, "activeFlags");
  if (list == nullptr) list = member(*status, "active_flags");
  std::vector<std::string> flags;
  if (list != nullptr && list->is_array()) {
    for (const auto& f : *list) {
      if (f.is_string()) flags.push_back(f.get<std::string>());
    }
  }
  if (has_flag(flags, "waitingOnApproval", "waiting_on_approval")) return CodexSessionPhase::kWaitingApproval;
  if (has_flag(flags, "waitingOnUserInput", "waiting_on_user_input")) return CodexSessionPhase::kWaitingUserInput;
  return CodexSessionPhase::kRunning;
}

CodexToolStatus tool_status_from_app_server(const Value* status) {
  if (status == nullptr || !status->is_string()) return CodexToolStatus::kRunning;
  const auto& s = status->get_ref<const std::string&>();
  if (s == "error" || s == "failed") return CodexToolStatus::kFailed;
  if (s == "success" || s == "completed") return CodexToolStatus::kCompleted;
  if (s == "canceled" || s == "cancelled" || s == "interrupted") return CodexToolStatus::kCancelled;
  return CodexToolStatus::kRunning;
}

std::optional<CodexSessionSnapshot> parse_app_server_thread_snapshot(const Value& thread) {
  auto id = string_field(thread, "id");
  if (!id) return std::nullopt;
  CodexSessionSnapshot out;
  out.session_id = std::move(*id);
  out.client_kind = snapshot::client_kind_from_origin(first_field(thread, "origin", "clientOrigin"),
                                                      first_field(thread, "source", "threadSource"));
  out.phase = phase_from_app_server_status(member(thread, "status"));
  out.cwd = first_field(thread, "cwd", "path");
  out.title = string_field(thread, "name");
  out.updated_at = text_or_json(thread, "updatedAt", "updated_at");
  if (const Value* turns = member(thread, "turns"); turns != nullptr && turns->is_array()) {
    for (std::size_t t = 0; t < turns->size(); ++t) {
      const Value* items = member((*turns)[t], "items");
      if (items == nullptr || !items->is_array()) continue;
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (auto item = parse_item((*items)[i], t, i)) out.items.push_back(std::move(*item));
      }
    }
  }
  for (auto it = out.items.rbegin(); it != out.items.rend(); ++it) {
    const std::string& text = it->is_message() ? it->text : it->name;
    const auto trimmed = base::text::trim(text);
    if (!trimmed.empty()) {
      out.preview = std::string(trimmed);
      break;
    }
  }
  if (!out.preview) out.preview = string_field(thread, "preview");
  Value metadata = thread;
  if (metadata.is_object()) metadata.erase("turns");
  out.metadata = std::move(metadata);
  return out;
}

}  // namespace kivo_tovik_agent_codex::session_reader::app_server
