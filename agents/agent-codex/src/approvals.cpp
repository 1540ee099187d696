// Pending approvals and their answers.
#include "kivo_tovik_agent_codex/approvals.h"

#include "base/text.h"

namespace kivo_tovik_agent_codex::approvals {
namespace {

using Value = base::json::Value;
using kivo_tovik_protocol::ApprovalDecision;

bool is_approval_method(std::string_view method) {
  return method == kCommandApproval || method == kFileChangeApproval || method == kPermissionsApproval ||
         method == kUserInputRequest || method == kElicitationRequest;
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<PendingApproval> parse_pending_approval(const Value& message) {
  const Value* method = member(message, "method");
  if (method == nullptr || !method->is_string()) return std::nullopt;
  const auto& text = method->get_ref<const std::string&>();
  if (!is_approval_method(text)) return std::nullopt;
  const Value* id = member(message, "id");
  if (id == nullptr) return std::nullopt;
  const Value* params = member(message, "params");
  return PendingApproval{text, *id, params != nullptr ? *params : Value()};
}

std::string pending_key(const Value& id) {
  if (id.is_string()) return id.get<std::string>();
  return base::json::write(id);
}

Value build_user_input_response(const ApprovalResponse& response, const Value& params) {
  const Value* given = nullptr;
  if (response.updated_input) {
    const Value* answers = member(*response.updated_input, "answers");
    if (answers != nullptr && answers->is_object()) given = answers;
  }
  Value by_id = Value::object();
  const Value* questions = member(params, "questions");
  if (given != nullptr && questions != nullptr && questions->is_array()) {
    for (const auto& question : *questions) {
      const Value* id = member(question, "id");
      if (id == nullptr || !id->is_string()) continue;
      const Value* text = member(question, "question");
      const std::string key = text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
      const Value* answer = member(*given, key);
      if (answer == nullptr || !answer->is_string()) continue;
      Value list = Value::array();
      std::string_view rest = answer->get_ref<const std::string&>();
      for (;;) {
        const auto comma = rest.find(',');
        const auto trimmed = base::text::trim(rest.substr(0, comma));
        if (!trimmed.empty()) list.push_back(std::string(trimmed));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      Value entry = Value::object();
      entry["answers"] = std::move(list);
      by_id[id->get<std::string>()] = std::move(entry);
    }
  }
  Value result = Value::object();
  result["answers"] = std::move(by_id);
  return result;
}

Value build_approval_response_payload(ApprovalResponse response, const PendingApproval& pending) {
  const bool allow = response.decision == ApprovalDecision::kAllow;
  Value result = Value::object();
  if (pending.method == kPermissionsApproval) {
    if (allow) {
      if (response.updated_input) {
        result["permissions"] = std::move(*response.updated_input);
      } else if (const Value* granted = member(pending.params, "permissions")) {
        result["permissions"] = *granted;
      } else {
        result["permissions"] = Value::object();
      }
      result["scope"] = "turn";
    } else {
      result["permissions"] = Value::object();
      result["scope"] = "turn";
      result["strictAutoReview"] = true;
    }
  } else if (pending.method == kUserInputRequest) {
    if (allow) {
      result = build_user_input_response(response, pending.params);
    } else {
      result["answers"] = Value::object();
    }
  } else if (pending.method == kElicitationRequest) {
    if (allow) {
      result["action"] = "accept";
      result["content"] = response.updated_input ? std::move(*response.updated_input) : Value();
    } else {
      result["action"] = response.decision == ApprovalDecision::kDeny ? "decline" : "cancel";
    }
  } else {
    result["decision"] = allow ? "accept" : "cancel";
  }
  Value payload = Value::object();
  payload["id"] = pending.id;
  payload["result"] = std::move(result);
  return payload;
}

std::optional<Value> turn_interrupt_params(const Value& params) {
  const Value* thread = member(params, "threadId");
  const Value* turn = member(params, "turnId");
  if (thread == nullptr || !thread->is_string() || turn == nullptr || !turn->is_string()) return std::nullopt;
  Value out = Value::object();
  out["threadId"] = *thread;
  out["turnId"] = *turn;
  return out;
}

}  // namespace kivo_tovik_agent_codex::approvals
