// The notification parser: one app-server message, its stream events.
#include "kivo_tovik_agent_codex/parser.h"

#include "base/uuid.h"
#include "kivo_tovik_core/interaction.h"

namespace kivo_tovik_agent_codex::parser {
namespace {

using Value = base::json::Value;
namespace ev = kivo_tovik_protocol::stream::events;
using kivo_tovik_protocol::ApprovalQuestion;
using kivo_tovik_protocol::ApprovalQuestionOption;
using kivo_tovik_protocol::ApprovalRequest;
using kivo_tovik_protocol::ApprovalRequestKind;

const Value kNull;

using base::json::member;

const Value& member_or_null(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr ? *v : kNull;
}

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

ev::ToolStarted tool_started(std::string tool, const Value& input) {
  return ev::ToolStarted{std::move(tool), base::json::write(input)};
}

std::optional<StreamEvent> parse_item_started(const Value& item) {
  auto type = string_member(item, "type");
  if (!type) return std::nullopt;
  if (*type == "webSearch") {
    Value input = Value::object();
    input["query"] = string_member(item, "query").value_or("");
    return tool_started("web_search", input);
  }
  if (*type == "fileChange") return tool_started("file_change", member_or_null(item, "changes"));
  if (*type == "mcpToolCall") {
    return tool_started(string_member(item, "tool").value_or("mcp_tool"), member_or_null(item, "arguments"));
  }
  if (*type == "dynamicToolCall") {
    return tool_started(string_member(item, "tool").value_or("dynamic_tool"), member_or_null(item, "arguments"));
  }
  if (*type == "commandExecution") {
    Value input = Value::object();
    input["command"] = string_member(item, "command").value_or("");
    input["cwd"] = member_or_null(item, "cwd");
    return tool_started("bash", input);
  }
  return std::nullopt;
}

std::string summarize_file_changes(const Value& changes) {
  std::string out;
  if (!changes.is_array()) return out;
  for (const auto& change : changes) {
    auto path = string_member(change, "path");
    if (!path) continue;
    std::string kind = "change";
    if (const Value* k = member(change, "kind")) {
      if (k->is_string()) kind = k->get<std::string>();
    } else if (auto t = string_member(change, "type")) {
      kind = *t;
    }
    if (!out.empty()) out += ", ";
    out += kind + ": " + *path;
  }
  return out;
}

std::optional<StreamEvent> parse_item_completed(const Value& params, const std::optional<std::string>& session_id,
                                                const Value& item) {
  const std::string thread = string_member(params, "threadId").value_or(session_id.value_or(""));
  auto type = string_member(item, "type");
  if (!type) return std::nullopt;
  if (*type == "agentMessage") {
    std::string text = string_member(item, "text").value_or("");
    std::optional<std::string> message_id;
    if (member(item, "id") != nullptr) {
      message_id = string_member(item, "id");
    } else {
      message_id = string_member(item, "messageId");
    }
    if (auto request = kivo_tovik_core::interaction::parse_interaction_approval_from_text(thread, text)) {
      return ev::ApprovalRequested{std::move(*request)};
    }
    return ev::AssistantMessage{std::nullopt, std::move(text), std::move(message_id)};
  }
  if (*type == "reasoning") {
    const Value* parts = member(item, "summary");
    if (parts == nullptr) parts = member(item, "content");
    std::string joined;
    if (parts != nullptr && parts->is_array()) {
      bool first = true;
      for (const auto& p : *parts) {
        if (!p.is_string()) continue;
        if (!first) joined += '\n';
        joined += p.get_ref<const std::string&>();
        first = false;
      }
    }
    if (joined.empty()) return std::nullopt;
    return ev::ReasoningDelta{std::move(joined)};
  }
  if (*type == "fileChange") {
    std::string summary = summarize_file_changes(member_or_null(item, "changes"));
    if (summary.empty()) summary = "file change";
    return ev::ToolOutput{"file_change", std::move(summary)};
  }
  if (*type == "mcpToolCall" || *type == "dynamicToolCall") {
    const bool mcp = *type == "mcpToolCall";
    std::string tool = string_member(item, "tool").value_or(mcp ? "mcp_tool" : "dynamic_tool");
    const Value* out = member(item, mcp ? "result" : "contentItems");
    if (out == nullptr) out = member(item, mcp ? "error" : "success");
    return ev::ToolOutput{std::move(tool), out != nullptr ? base::json::write(*out) : std::string()};
  }
  if (*type == "commandExecution") {
    return ev::ToolOutput{"bash", string_member(item, "aggregatedOutput").value_or("")};
  }
  return std::nullopt;
}

std::string request_session(const Value& params, const std::optional<std::string>& session_id) {
  return string_member(params, "threadId").value_or(session_id.value_or(""));
}

std::vector<ApprovalQuestionOption> parse_options(const Value& options) {
  std::vector<ApprovalQuestionOption> out;
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    auto label = string_member(o, "label");
    if (!label) continue;
    ApprovalQuestionOption option;
    option.label = std::move(*label);
    option.value = string_member(o, "value");
    if (auto d = string_member(o, "description"); d && !d->empty()) option.description = std::move(d);
    out.push_back(std::move(option));
  }
  return out;
}

std::vector<ApprovalQuestion> parse_request_user_input(const Value& params) {
  std::vector<ApprovalQuestion> out;
  const Value* questions = member(params, "questions");
  if (questions == nullptr || !questions->is_array()) return out;
  for (const auto& q : *questions) {
    ApprovalQuestion question;
    question.question = string_member(q, "question").value_or("");
    question.id = string_member(q, "id");
    question.header = string_member(q, "header");
    question.options = parse_options(member_or_null(q, "options"));
    if (const Value* m = member(q, "multiSelect")) {
      question.multi_select = m->is_boolean() && m->get<bool>();
    } else if (const Value* m2 = member(q, "multi_select"); m2 != nullptr && m2->is_boolean()) {
      question.multi_select = m2->get<bool>();
    }
    const Value* required = member(q, "required");
    question.required = required != nullptr && required->is_boolean() && required->get<bool>();
    out.push_back(std::move(question));
  }
  return out;
}

ApprovalRequest base_request(const Value& message, const Value& params, const std::optional<std::string>& session_id) {
  ApprovalRequest request;
  request.id = request_id(message);
  request.session_id = request_session(params, session_id);
  request.tool_input = params;
  return request;
}

}  // namespace

std::string request_id(const Value& message) {
  if (const Value* id = member(message, "id")) {
    if (id->is_string()) return id->get<std::string>();
    return base::json::write(*id);
  }
  return base::Uuid::new_v4().to_string();
}

std::optional<std::string> format_status(const Value& status) {
  auto type = string_member(status, "type");
  if (!type) return std::nullopt;
  if (auto message = string_member(status, "message"); message && !message->empty()) {
    return "Codex " + *type + ": " + *message;
  }
  return "Codex " + *type;
}

std::optional<std::string> format_turn_error(const Value& error) {
  if (error.is_null()) return std::nullopt;
  if (auto message = string_member(error, "message")) return message;
  return base::json::write(error);
}

std::vector<StreamEvent> parse_app_server_message(const Value& message, const std::optional<std::string>& session_id) {
  std::vector<StreamEvent> out;
  auto method = string_member(message, "method");
  if (!method) return out;
  const Value& params = member_or_null(message, "params");
  const std::string& m = *method;
  if (m == "error") {
    std::string text = "codex error";
    if (const Value* error = member(params, "error")) {
      if (auto formatted = format_turn_error(*error)) text = std::move(*formatted);
    }
    const Value* retry = member(params, "willRetry");
    if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) {
      out.emplace_back(ev::Status{std::move(text)});
    } else {
      out.emplace_back(ev::Error{std::move(text)});
    }
  } else if (m == "warning" || m == "config/warning") {
    if (auto text = string_member(params, "message")) out.emplace_back(ev::Status{std::move(*text)});
  } else if (m == "thread/started") {
    if (auto id = string_member(member_or_null(params, "thread"), "id")) out.emplace_back(ev::ThreadStarted{*id});
  } else if (m == "thread/status/changed") {
    if (const Value* status = member(params, "status")) {
      if (auto text = format_status(*status)) out.emplace_back(ev::Status{std::move(*text)});
    }
  } else if (m == "turn/started") {
    out.emplace_back(ev::Status{"Codex turn started"});
  } else if (m == "turn/completed") {
    const Value& turn = member_or_null(params, "turn");
    if (const Value* error = member(turn, "error")) {
      if (auto text = format_turn_error(*error)) out.emplace_back(ev::Error{std::move(*text)});
    }
    out.emplace_back(ev::TurnCompleted{string_member(turn, "status").value_or("turn_completed")});
  } else if (m == "item/started") {
    if (const Value* item = member(params, "item")) {
      if (auto event = parse_item_started(*item)) out.push_back(std::move(*event));
    }
  } else if (m == "item/completed") {
    if (const Value* item = member(params, "item")) {
      if (auto event = parse_item_completed(params, session_id, *item)) out.push_back(std::move(*event));
    }
  } else if (m == "item/agentMessage/delta") {
    if (auto delta = string_member(params, "delta")) out.emplace_back(ev::AssistantDelta{std::move(*delta)});
  } else if (m == "item/reasoning/textDelta" || m == "item/reasoning/summaryTextDelta") {
    if (auto delta = string_member(params, "delta")) out.emplace_back(ev::ReasoningDelta{std::move(*delta)});
  } else if (m == "item/commandExecution/outputDelta") {
    if (auto delta = string_member(params, "delta")) out.emplace_back(ev::ToolOutput{"bash", std::move(*delta)});
  } else if (m == "item/fileChange/outputDelta") {
    if (auto delta = string_member(params, "delta")) out.emplace_back(ev::ToolOutput{"file_change", std::move(*delta)});
  } else if (m == "item/commandExecution/requestApproval" || m == "item/fileChange/requestApproval" ||
             m == "item/permissions/requestApproval") {
    ApprovalRequest request = base_request(message, params, session_id);
    request.tool_name = m == "item/commandExecution/requestApproval" ? "bash"
                        : m == "item/fileChange/requestApproval"     ? "file_change"
                                                                     : "permissions";
    request.description =
        string_member(params, "reason").value_or(string_member(params, "command").value_or(request.tool_name));
    request.kind = ApprovalRequestKind::kToolPermission;
    out.emplace_back(ev::ApprovalRequested{std::move(request)});
  } else if (m == "item/tool/requestUserInput") {
    ApprovalRequest request = base_request(message, params, session_id);
    request.tool_name = m;
    request.description = "Codex requested user input";
    request.kind = ApprovalRequestKind::kUserQuestion;
    request.questions = parse_request_user_input(params);
    out.emplace_back(ev::ApprovalRequested{std::move(request)});
  } else if (m == "mcpServer/elicitation/request") {
    ApprovalRequest request = base_request(message, params, session_id);
    const std::string text = string_member(params, "message").value_or("MCP server requested input");
    request.tool_name = m;
    request.description = text;
    request.kind = ApprovalRequestKind::kUserQuestion;
    ApprovalQuestion question;
    question.question = text;
    if (member(params, "id") != nullptr) {
      question.id = string_member(params, "id");
    } else {
      question.id = string_member(params, "itemId");
    }
    question.header = string_member(params, "serverName");
    request.questions.push_back(std::move(question));
    out.emplace_back(ev::ApprovalRequested{std::move(request)});
  }
  return out;
}

std::vector<StreamEvent> parse_stream_events_for_session(std::string_view text,
                                                         const std::optional<std::string>& session_id) {
  auto parsed = base::json::parse(text);
  if (!parsed) return {};
  return parse_app_server_message(*parsed, session_id);
}

}  // namespace kivo_tovik_agent_codex::parser
