// Permission metadata read leniently from hook JSON, the Codex auto-approval rule and
// the Claude Code bypass-mode fall-through.
#pragma once

#include <filesystem>
#include <array>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"
#include "kivo_tovik_protocol/hook.h"

namespace kivo_tovik_core::hooks::session {

using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::BridgeEnvelope;

using MetadataKeys = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 6> kPermissionModeKeys = {"permission_mode", "permissionMode", "permission-mode",
                                                     "approval_mode",   "approvalMode",   "approval-mode"};
inline constexpr std::array<std::string_view, 3> kApprovalPolicyKeys = {"approval_policy", "approvalPolicy", "approval-policy"};
inline constexpr std::array<std::string_view, 6> kApprovalsReviewerKeys = {"approvals_reviewer", "approvalsReviewer",
                                                        "approvals-reviewer", "approval_reviewer",
                                                        "approvalReviewer",   "approval-reviewer"};

// The first key holding a string: its trimmed text, or none when that text is blank
// (a blank value ends the search). Non-objects have no keys.
[[nodiscard]] std::optional<std::string> first_nonempty_string(const base::json::Value& value, MetadataKeys keys);

// The top level, then the containers "metadata", "permission", "permissions",
// "approval" and "config", searched with first_nonempty_string.
[[nodiscard]] std::optional<std::string> permission_metadata_value(const base::json::Value& source, MetadataKeys keys);

// ASCII letters and digits only, lower-cased.
[[nodiscard]] std::string normalize_tool_name(std::string_view name);
[[nodiscard]] std::string normalize_permission_value(std::string_view value);
[[nodiscard]] bool is_user_question_tool_name(std::string_view name);
[[nodiscard]] bool is_codex_auto_approval_value(std::string_view value);

// Allow for a Codex tool-permission event whose session already runs in a mode where
// Codex would not ask, as the hook's own metadata (its context map; never the tool
// input, which the model writes) or the Codex global state file under `home` says.
// The file is never read by the caller: a changed file is parsed on a thread of its own,
// and only a parse of the file as it is now answers (none while it is read, none when it
// does not parse: the approval is then asked for). Logs its decision.
[[nodiscard]] std::optional<ApprovalDecision> codex_hook_auto_approval_decision(
    const BridgeEnvelope& envelope, const std::optional<std::filesystem::path>& home);

// Starts reading the Codex global state file under `home` so that the first approval
// finds it parsed.
void prepare_codex_global_state(const std::optional<std::filesystem::path>& home);

// True for a Claude Code pre_tool_use answered Ask whose session runs in the
// bypass-permissions mode (not for question tools and ExitPlanMode).
[[nodiscard]] bool claude_pre_tool_use_falls_through(const BridgeEnvelope& envelope, ApprovalDecision decision);

}  // namespace kivo_tovik_core::hooks::session
