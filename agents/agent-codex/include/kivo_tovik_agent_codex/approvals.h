// Server requests that wait for the user (command, file-change and permission
// approvals, questions, MCP elicitations): recognised, keyed, and answered.
#pragma once

#include <optional>
#include <string>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"

namespace kivo_tovik_agent_codex::approvals {

using kivo_tovik_protocol::ApprovalResponse;

inline constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
inline constexpr std::string_view kFileChangeApproval = "item/fileChange/requestApproval";
inline constexpr std::string_view kPermissionsApproval = "item/permissions/requestApproval";
inline constexpr std::string_view kUserInputRequest = "item/tool/requestUserInput";
inline constexpr std::string_view kElicitationRequest = "mcpServer/elicitation/request";

// One server request waiting for its answer: the id exactly as received, the params
// (null when it had none).
struct PendingApproval {
  std::string method;
  base::json::Value id;
  base::json::Value params;
};

// A message whose string `method` is one of the five and which has an `id`.
[[nodiscard]] std::optional<PendingApproval> parse_pending_approval(const base::json::Value& message);
// A JSON string's text; any other value's compact JSON ("7", "null").
[[nodiscard]] std::string pending_key(const base::json::Value& id);
// {"id": the request's id, "result": ...} for the decision by the request's method.
[[nodiscard]] base::json::Value build_approval_response_payload(ApprovalResponse response,
                                                                const PendingApproval& pending);
// The "answers" result of an allowed "item/tool/requestUserInput": the given answers by
// question text (comma-separated, trimmed, empties dropped) sent by question id.
[[nodiscard]] base::json::Value build_user_input_response(const ApprovalResponse& response,
                                                          const base::json::Value& params);
// {"threadId", "turnId"} when both are strings in `params`.
[[nodiscard]] std::optional<base::json::Value> turn_interrupt_params(const base::json::Value& params);

}  // namespace kivo_tovik_agent_codex::approvals
