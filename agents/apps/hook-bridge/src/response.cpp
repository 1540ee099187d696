// The per-provider hook answers.
#include "kivo_hook_bridge/response.h"

#include <algorithm>

#include "base/text.h"
#include "kivo_hook_bridge/log.h"

namespace kivo_hook_bridge {

namespace {

using base::json::Value;
using kivo_tovik_protocol::ApprovalDecision;
using Kind = AgentProvider::Kind;

std::string decision_name(ApprovalDecision d) {
  switch (d) {
    case ApprovalDecision::kAllow: return "allow";
    case ApprovalDecision::kDeny: return "deny";
    case ApprovalDecision::kAsk: break;
  }
  return "ask";
}

std::optional<Value> sorted_opt(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  return sorted_keys(*v);
}

std::string codex_deny_reason(const std::optional<std::string>& reason) {
  if (reason && !base::text::is_blank(*reason)) return *reason;
  return std::string(kCodexDefaultDenyReason);
}

std::string claude_pre_tool_use(const BridgeResponse& r, const std::optional<std::string>& tool_name,
                                const std::optional<Value>& tool_input) {
  ClaudeHookOutput out;
  out.hook_specific_output.permission_decision = decision_name(r.decision);
  out.hook_specific_output.permission_decision_reason = r.reason;
  if (r.decision == ApprovalDecision::kAllow) {
    if (r.updated_input) {
      if (tool_input && tool_input->is_object() && r.updated_input->is_object()) {
        Value merged = *tool_input;
        for (const auto& [key, value] : r.updated_input->items()) merged[key] = value;
        out.hook_specific_output.updated_input = sorted_keys(merged);
      } else {
        out.hook_specific_output.updated_input = sorted_keys(*r.updated_input);
      }
    } else if (tool_name && tool_name->size() == 12 && base::text::equals_ignore_ascii_case(*tool_name, "ExitPlanMode") &&
               tool_input) {
      out.hook_specific_output.updated_input = sorted_keys(*tool_input);
    }
  }
  return base::json::encode(out);
}

std::optional<std::string> codex_answers_text(const Value& answers) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : answers.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string text(kCodexAnswersFirstLine);
  bool any = false;
  for (const auto& key : keys) {
    const Value* v = &answers.at(key);
    bool skipped = false;
    while (v->is_object()) {
      const auto it = v->find("answers");
      if (it == v->end()) {
        skipped = true;
        break;
      }
      v = &*it;
    }
    if (skipped) continue;
    const auto values = codex_pre_tool_use_answer_values(*v);
    if (values.empty()) continue;
    text += "\n- " + key + ": ";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ", ";
      text += values[i];
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return text;
}

std::optional<std::string> codex_output(HookEventType event, const BridgeResponse& r) {
  if (event == HookEventType::kPermissionRequest) {
    if (r.decision == ApprovalDecision::kAsk) return std::nullopt;
    Value decision = Value::object();
    decision["behavior"] = decision_name(r.decision);
    if (r.decision == ApprovalDecision::kDeny) decision["message"] = codex_deny_reason(r.reason);
    Value inner = Value::object();
    inner["decision"] = std::move(decision);
    inner["hookEventName"] = "PermissionRequest";
    Value out = Value::object();
    out["hookSpecificOutput"] = std::move(inner);
    return base::json::write(sorted_keys(out));
  }
  if (r.decision == ApprovalDecision::kAllow && r.updated_input && r.updated_input->is_object()) {
    const auto it = r.updated_input->find("answers");
    if (it != r.updated_input->end() && it->is_object() && !it->empty()) {
      if (auto text = codex_answers_text(*it)) {
        log::info(log::kResponse,
                  "[HookBridge] Codex PreToolUse request_user_input answered via Murmex Pet compatibility output");
        return codex_pre_tool_use_deny_stdout_json(*text);
      }
    }
  }
  if (r.decision == ApprovalDecision::kDeny) return codex_pre_tool_use_deny_stdout_json(codex_deny_reason(r.reason));
  return std::nullopt;
}

}  // namespace

Value sorted_keys(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const auto& key : keys) out[key] = sorted_keys(value.at(key));
  return out;
}

std::vector<std::string> codex_pre_tool_use_answer_values(const Value& value) {
  std::vector<std::string> out;
  auto take = [&out](const Value& item) {
    if (!item.is_string()) return;
    const std::string_view trimmed = base::text::trim(*item.get_ptr<const std::string*>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  };
  if (value.is_array()) {
    for (const auto& item : value) take(item);
  } else {
    take(value);
  }
  return out;
}

std::string codex_pre_tool_use_deny_stdout_json(std::string_view reason) {
  Value inner = Value::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = "deny";
  inner["permissionDecisionReason"] = std::string(reason);
  Value out = Value::object();
  out["hookSpecificOutput"] = std::move(inner);
  return base::json::write(out);
}

std::optional<std::string> stdout_json_for_response(const AgentProvider& provider, HookEventType event,
                                                    const BridgeResponse& r,
                                                    const std::optional<std::string>& tool_name,
                                                    const std::optional<Value>& tool_input) {
  switch (provider.kind()) {
    case Kind::kClaudeCode:
      if (r.decision == ApprovalDecision::kAsk) return std::nullopt;
      if (event == HookEventType::kPermissionRequest) {
        ClaudePermissionRequestOutput out;
        out.hook_specific_output.decision.behavior = r.decision == ApprovalDecision::kAllow ? "allow" : "deny";
        out.hook_specific_output.decision.message = r.reason;
        out.hook_specific_output.decision.updated_input = sorted_opt(r.updated_input);
        return base::json::encode(out);
      }
      return claude_pre_tool_use(r, tool_name, tool_input);
    case Kind::kCodex:
      return codex_output(event, r);
    case Kind::kOpenClaw: {
      Value out = Value::object();
      out["decision"] = decision_name(r.decision);
      out["reason"] = r.reason ? Value(*r.reason) : Value(nullptr);
      return base::json::write(out);
    }
    case Kind::kHermes:
    case Kind::kOpenCode:
    case Kind::kCustom:
      break;
  }
  ClaudeHookOutput out;
  out.hook_specific_output.permission_decision = decision_name(r.decision);
  out.hook_specific_output.permission_decision_reason = r.reason;
  return base::json::encode(out);
}

}  // namespace kivo_hook_bridge
