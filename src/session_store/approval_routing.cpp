// Approval classification, promotion, the companion's request record and the log summary.
#include "app_lib/session_store/approval_routing.h"

#include <algorithm>
#include <array>

#include "app_lib/agent_provider/provider.h"
#include "base/text.h"

namespace app_lib::session_store {
namespace {

using Value = base::json::Value;

constexpr std::array<std::string_view, 7> kNestedMembers = {"metadata", "_metadata", "tool_input", "toolInput",
                                                            "input",    "params",    "arguments"};

bool normalized_in(std::string_view text, std::initializer_list<std::string_view> names) {
  const std::string normalised = normalize_name(text);
  return std::find(names.begin(), names.end(), normalised) != names.end();
}

// The member `first` if present, else `second` (null when neither exists).
const Value* member_or(const Value& value, std::string_view first, std::string_view second) {
  if (!value.is_object()) return nullptr;
  if (auto it = value.find(first); it != value.end()) return &*it;
  if (auto it = value.find(second); it != value.end()) return &*it;
  return nullptr;
}

std::optional<ApprovalQuestionOption> parse_hook_question_option(const Value& value) {
  if (value.is_string()) {
    const std::string_view trimmed = base::text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return ApprovalQuestionOption{std::string(trimmed), std::string(trimmed), std::nullopt};
  }
  auto label = first_nonempty_string(value, {"label", "value", "text"});
  if (!label) return std::nullopt;
  return ApprovalQuestionOption{std::move(*label), first_nonempty_string(value, {"value", "id", "key"}),
                                first_nonempty_string(value, {"description", "hint"})};
}

std::optional<ApprovalQuestion> parse_hook_user_question(const Value& value) {
  auto text = first_nonempty_string(value, {"question", "message", "prompt", "label"});
  if (!text) return std::nullopt;
  ApprovalQuestion question;
  question.question = std::move(*text);
  if (const Value* options = member_or(value, "options", "choices"); options && options->is_array()) {
    for (const auto& entry : *options) {
      if (auto option = parse_hook_question_option(entry)) question.options.push_back(std::move(*option));
    }
  }
  question.id = first_nonempty_string(value, {"id", "name", "key"});
  question.header = first_nonempty_string(value, {"header", "title"});
  const Value* multi = member_or(value, "multi_select", "multiSelect");
  question.multi_select = multi && multi->is_boolean() && multi->get<bool>();
  question.required = true;
  if (auto it = value.find("required"); it != value.end() && it->is_boolean()) question.required = it->get<bool>();
  return question;
}

std::vector<ApprovalQuestion> questions_of(const Value& input) {
  std::vector<ApprovalQuestion> out;
  if (const Value* list = member_or(input, "questions", "Questions")) {
    if (list->is_array()) {
      for (const auto& element : *list) {
        if (auto question = parse_hook_user_question(element)) out.push_back(std::move(*question));
      }
      return out;
    }
  }
  if (auto text = first_nonempty_string(input, {"description", "message", "prompt", "question", "title", "label"})) {
    Value single = Value::object();
    single["question"] = *text;
    if (auto question = parse_hook_user_question(single)) out.push_back(std::move(*question));
  }
  return out;
}

}  // namespace

std::string_view route_name(HookApprovalRoute route) noexcept {
  switch (route) {
    case HookApprovalRoute::kPetUserQuestion: return "PetUserQuestion";
    case HookApprovalRoute::kPetApproval: return "PetApproval";
    case HookApprovalRoute::kAutoAllow: return "AutoAllow";
    case HookApprovalRoute::kDelegateOrdinaryTool: return "DelegateOrdinaryTool";
    case HookApprovalRoute::kDelegateUnknown: return "DelegateUnknown";
  }
  return "DelegateUnknown";
}

std::string normalize_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> first_nonempty_string(const Value& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const auto key : keys) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    const std::string_view trimmed = base::text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  for (const auto member : kNestedMembers) {
    auto it = value.find(member);
    if (it == value.end()) continue;
    if (auto found = first_nonempty_string(*it, keys)) return found;
  }
  return std::nullopt;
}

bool is_user_question_tool(std::string_view tool_name) {
  return normalized_in(tool_name, {"askuserinput", "askuserquestion", "requestuserinput", "tovikinteraction",
                                   "askfollowupquestion", "itemtoolrequestuserinput", "mcpserverelicitationrequest"});
}

HookApprovalClassification classify_hook_approval(std::string_view tool_name, const Value& tool_input) {
  HookApprovalClassification out;
  out.questions = questions_of(tool_input);
  if (is_user_question_tool(tool_name)) {
    out.route = HookApprovalRoute::kPetUserQuestion;
    auto text = first_nonempty_string(tool_input, {"description", "message", "prompt", "question", "title", "label"});
    out.description = text ? std::move(*text) : std::string(tool_name) + " needs input";
    return out;
  }
  auto matches = [&tool_input](std::initializer_list<std::string_view> keys,
                               std::initializer_list<std::string_view> values) {
    auto found = first_nonempty_string(tool_input, keys);
    return found && normalized_in(*found, values);
  };
  // A permission mode or approval policy written inside the tool input is the model's
  // own text, not the agent's setting: it never allows a tool. The agent's real mode
  // (the hook's top-level permission mode, Codex's state file) is decided by the daemon.
  if (normalized_in(tool_name, {"codexrequestapproval", "requestapproval"})) {
    out.route = HookApprovalRoute::kPetApproval;
  } else if (matches({"sandbox_permissions", "sandboxPermissions", "sandbox-permissions"}, {"requireescalated"})) {
    out.route = HookApprovalRoute::kPetApproval;
  } else if (!base::text::trim(tool_name).empty()) {
    out.route = HookApprovalRoute::kDelegateOrdinaryTool;
  } else {
    out.route = HookApprovalRoute::kDelegateUnknown;
  }
  const std::string_view name = base::text::trim(tool_name);
  out.description = name.empty() ? std::string("Agent requested tool permission") : std::string(name) + " requires approval";
  return out;
}

bool promote_provider_native_approval(std::string_view provider, HookEventType event_type,
                                      HookApprovalClassification& classification) {
  if (classification.route != HookApprovalRoute::kDelegateOrdinaryTool) return false;
  const std::string key = provider_key(provider);
  if ((key == "claude-code" && event_type == HookEventType::kPermissionRequest) || key == "codex") {
    classification.route = HookApprovalRoute::kPetApproval;
    return true;
  }
  return false;
}

bool companion_shows(HookApprovalRoute route, std::string_view provider, HookEventType event_type) {
  if (route == HookApprovalRoute::kPetUserQuestion) return true;
  if (route != HookApprovalRoute::kPetApproval) return false;
  const std::string key = provider_key(provider);
  return key == "codex" || (key == "claude-code" && event_type == HookEventType::kPermissionRequest);
}

ApprovalRequest hook_approval_request(std::string_view session_id, const kivo_tovik_protocol::Uuid& id,
                                      std::string_view tool_name, const Value& tool_input,
                                      const HookApprovalClassification& classification) {
  ApprovalRequest request;
  request.id = id.to_string();
  request.session_id = std::string(session_id);
  request.kind = classification.route == HookApprovalRoute::kPetUserQuestion
                     ? kivo_tovik_protocol::ApprovalRequestKind::kUserQuestion
                     : kivo_tovik_protocol::ApprovalRequestKind::kToolPermission;
  request.tool_name = std::string(tool_name);
  request.tool_input = tool_input;
  request.description = classification.description;
  request.questions = classification.questions;
  return request;
}

std::string hook_updated_input_summary(const std::optional<Value>& value) {
  if (!value || value->is_null()) return "none";
  if (value->is_boolean()) return "bool";
  if (value->is_number()) return "number";
  if (value->is_string()) return "string";
  if (value->is_array()) return "array len=" + std::to_string(value->size());
  std::size_t questions = 0;
  std::size_t answers = 0;
  if (auto it = value->find("questions"); it != value->end() && it->is_array()) questions = it->size();
  if (auto it = value->find("answers"); it != value->end() && it->is_object()) answers = it->size();
  return "object keys=" + std::to_string(value->size()) + " questions=" + std::to_string(questions) +
         " answers=" + std::to_string(answers);
}

}  // namespace app_lib::session_store
