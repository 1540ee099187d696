// The params of the app-server requests that create work ("thread/start",
// "thread/resume", "turn/start"), and the approval policy and sandbox mode the
// application asks Codex for (KIVO_CODEX_APPROVAL_POLICY, KIVO_CODEX_SANDBOX_MODE).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/json/codec.h"
#include "kivo_tovik_core/interaction.h"
#include "kivo_tovik_core/traits/process.h"

namespace kivo_tovik_agent_codex::params {

using kivo_tovik_core::interaction::InteractionPromptConfig;
using kivo_tovik_core::traits::process::SendMessageRequest;

inline constexpr std::string_view kSandboxModeEnv = "KIVO_CODEX_SANDBOX_MODE";
inline constexpr std::string_view kApprovalPolicyEnv = "KIVO_CODEX_APPROVAL_POLICY";
inline constexpr std::string_view kDefaultSandboxMode = "read-only";
inline constexpr std::string_view kDefaultApprovalPolicy = "untrusted";

// An accepted explicit value, else an accepted environment value, else the default.
// Values compare exactly (case, blanks); unaccepted ones are ignored silently.
[[nodiscard]] std::string resolve_sandbox_mode(const std::optional<std::string>& explicit_mode,
                                               const base::EnvLookup& env);
[[nodiscard]] std::string resolve_sandbox_mode(const std::optional<std::string>& explicit_mode);
[[nodiscard]] std::string resolve_approval_policy(const std::optional<std::string>& explicit_policy,
                                                  const base::EnvLookup& env);
[[nodiscard]] std::string resolve_approval_policy(const std::optional<std::string>& explicit_policy);

// A short-lived view over the caller's texts.
struct CodexParams {
  std::string_view approval_policy;
  std::string_view sandbox_mode;
  const InteractionPromptConfig* interaction_prompt = nullptr;  // none: no appendix

  // {"type":"dangerFullAccess"}, the workspace-write object, else read-only.
  [[nodiscard]] static base::json::Value sandbox_policy(std::string_view sandbox_mode);
  [[nodiscard]] base::json::Value thread_start_params(const SendMessageRequest& message) const;
  [[nodiscard]] base::json::Value thread_resume_params(std::string_view thread_id,
                                                       const SendMessageRequest& message) const;
  [[nodiscard]] base::json::Value turn_start_params(std::string_view thread_id,
                                                    const SendMessageRequest& message) const;
};

}  // namespace kivo_tovik_agent_codex::params
