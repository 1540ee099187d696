// Hook approval routing: where an agent's approval request goes (the companion window,
// or an answer at once), the companion's one-line description and the questions found
// in the tool input. Pure functions.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/hook.h"
#include "kivo_tovik_protocol/uuid.h"

namespace app_lib::session_store {

using kivo_tovik_protocol::ApprovalQuestion;
using kivo_tovik_protocol::ApprovalQuestionOption;
using kivo_tovik_protocol::ApprovalRequest;
using kivo_tovik_protocol::HookEventType;

// `kAutoAllow` is never produced by `classify_hook_approval`: a bypass mode or policy
// found in the tool input is written by the model and allows nothing.
enum class HookApprovalRoute { kPetUserQuestion, kPetApproval, kAutoAllow, kDelegateOrdinaryTool, kDelegateUnknown };

// "PetUserQuestion", "PetApproval", "AutoAllow", "DelegateOrdinaryTool", "DelegateUnknown".
[[nodiscard]] std::string_view route_name(HookApprovalRoute route) noexcept;

inline constexpr std::string_view kAutoAllowReason = "Murmex acknowledges provider auto/bypass hook approval";
inline constexpr std::string_view kDelegateReason =
    "Murmex delegates unhandled hook approval to provider-native handling";
// The answer to an approval of a session Murmex does not follow (a Codex title request).
inline constexpr std::string_view kSkippedSessionReason =
    "Murmex does not follow this title-generation session; provider-native handling decides";

struct HookApprovalClassification {
  HookApprovalRoute route = HookApprovalRoute::kDelegateUnknown;
  std::string description;
  std::vector<ApprovalQuestion> questions;
};

// ASCII letters and digits only, lower-cased: the form every comparison here uses.
[[nodiscard]] std::string normalize_name(std::string_view text);

// The first member under one of `keys` that is a string with non-blank content
// (trimmed), else the same search inside "metadata", "_metadata", "tool_input",
// "toolInput", "input", "params", "arguments" in that order, depth first.
[[nodiscard]] std::optional<std::string> first_nonempty_string(const base::json::Value& value,
                                                               std::initializer_list<std::string_view> keys);

[[nodiscard]] bool is_user_question_tool(std::string_view tool_name);

[[nodiscard]] HookApprovalClassification classify_hook_approval(std::string_view tool_name,
                                                               const base::json::Value& tool_input);

// Upgrades an ordinary-tool request of Codex (any event) or of Claude Code on a
// permission request to a companion approval; true when the route changed.
[[nodiscard]] bool promote_provider_native_approval(std::string_view provider, HookEventType event_type,
                                                    HookApprovalClassification& classification);

// Whether the companion shows the final route for this provider and event (before the
// pet switch is consulted).
[[nodiscard]] bool companion_shows(HookApprovalRoute route, std::string_view provider, HookEventType event_type);

[[nodiscard]] ApprovalRequest hook_approval_request(std::string_view session_id, const kivo_tovik_protocol::Uuid& id,
                                                    std::string_view tool_name, const base::json::Value& tool_input,
                                                    const HookApprovalClassification& classification);

// A short shape of an answer's updated input for the logs: "none", "bool", "number",
// "string", "array len=N", "object keys=N questions=N answers=N".
[[nodiscard]] std::string hook_updated_input_summary(const std::optional<base::json::Value>& value);

}  // namespace app_lib::session_store
