// Thread and turn params, and the policy and sandbox resolution.
#include "kivo_tovik_agent_codex/params.h"

#include <array>

#include "base/text.h"

namespace kivo_tovik_agent_codex::params {
namespace {

using Value = base::json::Value;

constexpr std::array<std::string_view, 3> kSandboxModes{"danger-full-access", "workspace-write", "read-only"};
constexpr std::array<std::string_view, 4> kApprovalPolicies{"never", "on-failure", "on-request", "untrusted"};

template <std::size_t N>
bool accepted(const std::array<std::string_view, N>& set, std::string_view value) {
  for (const auto v : set) {
    if (v == value) return true;
  }
  return false;
}

template <std::size_t N>
std::string resolve(const std::array<std::string_view, N>& set, const std::optional<std::string>& explicit_value,
                    std::string_view variable, std::string_view fallback, const base::EnvLookup& env) {
  if (explicit_value && accepted(set, *explicit_value)) return *explicit_value;
  auto from_env = env(variable);
  if (from_env && base::text::is_valid_utf8(*from_env) && accepted(set, *from_env)) return *from_env;
  return std::string(fallback);
}

// The members the three requests share after their own leading ones.
void add_common(Value& params, const CodexParams& p) {
  params["approvalPolicy"] = std::string(p.approval_policy);
  params["approvalsReviewer"] = "user";
}

void add_cwd_and_model(Value& params, const SendMessageRequest& message) {
  if (message.working_dir) params["cwd"] = base::text::from_utf8_lossy(message.working_dir->native());
  if (message.model && !message.model->empty()) params["model"] = *message.model;
}

std::optional<std::string> appendix(const CodexParams& p) {
  if (p.interaction_prompt == nullptr) return std::nullopt;
  return p.interaction_prompt->appendix();
}

}  // namespace

std::string resolve_sandbox_mode(const std::optional<std::string>& explicit_mode, const base::EnvLookup& env) {
  return resolve(kSandboxModes, explicit_mode, kSandboxModeEnv, kDefaultSandboxMode, env);
}
std::string resolve_sandbox_mode(const std::optional<std::string>& explicit_mode) {
  return resolve_sandbox_mode(explicit_mode, base::process_env());
}
std::string resolve_approval_policy(const std::optional<std::string>& explicit_policy, const base::EnvLookup& env) {
  return resolve(kApprovalPolicies, explicit_policy, kApprovalPolicyEnv, kDefaultApprovalPolicy, env);
}
std::string resolve_approval_policy(const std::optional<std::string>& explicit_policy) {
  return resolve_approval_policy(explicit_policy, base::process_env());
}

Value CodexParams::sandbox_policy(std::string_view sandbox_mode) {
  Value policy = Value::object();
  if (sandbox_mode == "danger-full-access") {
    policy["type"] = "dangerFullAccess";
  } else if (sandbox_mode == "workspace-write") {
    policy["type"] = "workspaceWrite";
    policy["writableRoots"] = Value::array();
    policy["networkAccess"] = false;
    policy["excludeTmpdirEnvVar"] = false;
    policy["excludeSlashTmp"] = false;
  } else {
    policy["type"] = "readOnly";
    policy["networkAccess"] = false;
  }
  return policy;
}

Value CodexParams::thread_start_params(const SendMessageRequest& message) const {
  Value params = Value::object();
  add_common(params, *this);
  params["sessionStartSource"] = "startup";
  params["sandboxPolicy"] = sandbox_policy(sandbox_mode);
  add_cwd_and_model(params, message);
  if (auto text = appendix(*this)) params["developerInstructions"] = *text;
  return params;
}

Value CodexParams::thread_resume_params(std::string_view thread_id, const SendMessageRequest& message) const {
  Value params = Value::object();
  params["threadId"] = std::string(thread_id);
  add_common(params, *this);
  params["sandboxPolicy"] = sandbox_policy(sandbox_mode);
  add_cwd_and_model(params, message);
  if (auto text = appendix(*this)) params["developerInstructions"] = *text;
  return params;
}

Value CodexParams::turn_start_params(std::string_view thread_id, const SendMessageRequest& message) const {
  Value params = Value::object();
  params["threadId"] = std::string(thread_id);
  Value input = Value::object();
  input["type"] = "text";
  input["text"] = message.text;
  params["input"] = Value::array({std::move(input)});
  add_common(params, *this);
  params["sandboxPolicy"] = sandbox_policy(sandbox_mode);
  add_cwd_and_model(params, message);
  return params;
}

}  // namespace kivo_tovik_agent_codex::params
