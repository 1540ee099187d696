// Hook answer output: a BridgeResponse turned into the exact JSON each agent reads
// from the hook's standard output, or nothing when the agent should ask itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/hook.h"

namespace kivo_hook_bridge {

using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::BridgeResponse;
using kivo_tovik_protocol::HookEventType;

inline constexpr std::string_view kCodexDefaultDenyReason = "Denied by Kivo Tovik policy";
inline constexpr std::string_view kCodexAnswersFirstLine = "User answered the pending question via Murmex Pet.";

// Claude Code's pre-tool-use answer (also the generic form of other providers).
struct ClaudePermissionOutput {
  std::string hook_event_name = "PreToolUse";
  std::string permission_decision;
  std::optional<std::string> permission_decision_reason;
  std::optional<base::json::Value> updated_input;  // Claude Code pre_tool_use allow only
};

constexpr auto json_record(base::json::Tag<ClaudePermissionOutput>) {
  using namespace base::json;
  using O = ClaudePermissionOutput;
  return record<O>("ClaudePermissionOutput", field("hookEventName", &O::hook_event_name),
                   field("permissionDecision", &O::permission_decision),
                   field("permissionDecisionReason", &O::permission_decision_reason).skip_if_none(),
                   field("updatedInput", &O::updated_input).skip_if_none());
}

struct ClaudeHookOutput {
  ClaudePermissionOutput hook_specific_output;
};

constexpr auto json_record(base::json::Tag<ClaudeHookOutput>) {
  using namespace base::json;
  return record<ClaudeHookOutput>("ClaudeHookOutput",
                                  field("hookSpecificOutput", &ClaudeHookOutput::hook_specific_output));
}

struct ClaudePermissionRequestDecision {
  std::string behavior;
  std::optional<std::string> message;
  std::optional<base::json::Value> updated_input;
};

constexpr auto json_record(base::json::Tag<ClaudePermissionRequestDecision>) {
  using namespace base::json;
  using D = ClaudePermissionRequestDecision;
  return record<D>("ClaudePermissionRequestDecision", field("behavior", &D::behavior),
                   field("message", &D::message).skip_if_none(),
                   field("updatedInput", &D::updated_input).skip_if_none());
}

struct ClaudePermissionRequestInner {
  std::string hook_event_name = "PermissionRequest";
  ClaudePermissionRequestDecision decision;
};

constexpr auto json_record(base::json::Tag<ClaudePermissionRequestInner>) {
  using namespace base::json;
  using I = ClaudePermissionRequestInner;
  return record<I>("ClaudePermissionRequestInner", field("hookEventName", &I::hook_event_name),
                   field("decision", &I::decision));
}

struct ClaudePermissionRequestOutput {
  ClaudePermissionRequestInner hook_specific_output;
};

constexpr auto json_record(base::json::Tag<ClaudePermissionRequestOutput>) {
  using namespace base::json;
  return record<ClaudePermissionRequestOutput>(
      "ClaudePermissionRequestOutput", field("hookSpecificOutput", &ClaudePermissionRequestOutput::hook_specific_output));
}

// The compact JSON to print for `response`, or none.
[[nodiscard]] std::optional<std::string> stdout_json_for_response(const AgentProvider& provider, HookEventType event,
                                                                  const BridgeResponse& response,
                                                                  const std::optional<std::string>& tool_name,
                                                                  const std::optional<base::json::Value>& tool_input);

// Codex's pre-tool-use deny answer carrying `reason`.
[[nodiscard]] std::string codex_pre_tool_use_deny_stdout_json(std::string_view reason);

// The answer texts of one member of Codex's answers object: trimmed non-empty strings
// of an array, or the trimmed string itself.
[[nodiscard]] std::vector<std::string> codex_pre_tool_use_answer_values(const base::json::Value& value);

// `value` with the keys of every object sorted (byte order), at every depth.
[[nodiscard]] base::json::Value sorted_keys(const base::json::Value& value);

}  // namespace kivo_hook_bridge
