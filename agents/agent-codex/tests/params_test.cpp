#include "kivo_tovik_agent_codex/params.h"

#include <gtest/gtest.h>

namespace kivo_tovik_agent_codex::params {
namespace {

using Value = base::json::Value;

TEST(ResolveModes, EnvironmentValuesCompareExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> explicit_value;
    std::optional<std::string> env;
    std::string sandbox;
    std::string policy;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, "read-only", "untrusted"},
      {"accepted env", std::nullopt, "workspace-write", "workspace-write", "untrusted"},
      {"other case", std::nullopt, "Workspace-Write", "read-only", "untrusted"},
      {"blank around", std::nullopt, " on-request", "read-only", "untrusted"},
      {"policy env", std::nullopt, "on-request", "read-only", "on-request"},
      {"explicit wins", "never", "on-request", "read-only", "never"},
      {"bad explicit falls to env", "sometimes", "on-failure", "read-only", "on-failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.env) {
      vars[std::string(kSandboxModeEnv)] = *c.env;
      vars[std::string(kApprovalPolicyEnv)] = *c.env;
    }
    const auto env = base::map_env(vars);
    EXPECT_EQ(resolve_sandbox_mode(std::nullopt, env), c.sandbox);
    EXPECT_EQ(resolve_approval_policy(c.explicit_value, env), c.policy);
  }
}

TEST(CodexParams, SandboxPolicyObjects) {
  EXPECT_EQ(CodexParams::sandbox_policy("danger-full-access"), Value::parse(R"({"type":"dangerFullAccess"})"));
  EXPECT_EQ(CodexParams::sandbox_policy("workspace-write"),
            Value::parse(R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,)"
                         R"("excludeTmpdirEnvVar":false,"excludeSlashTmp":false})"));
  EXPECT_EQ(CodexParams::sandbox_policy("anything"), Value::parse(R"({"type":"readOnly","networkAccess":false})"));
}

TEST(CodexParams, RequestMembers) {
  const InteractionPromptConfig prompt{"Ask with a tovik_interaction block.", true};
  const CodexParams with_prompt{"on-request", "workspace-write", &prompt};
  const CodexParams plain{"untrusted", "read-only", nullptr};
  SendMessageRequest message{"", std::filesystem::path("/w/p"), std::string()};

  const Value start = with_prompt.thread_start_params(message);
  EXPECT_EQ(start["approvalPolicy"], "on-request");
  EXPECT_EQ(start["approvalsReviewer"], "user");
  EXPECT_EQ(start["sessionStartSource"], "startup");
  EXPECT_EQ(start["cwd"], "/w/p");
  EXPECT_FALSE(start.contains("model")) << "an empty model name is left out";
  EXPECT_EQ(start["developerInstructions"], "Ask with a tovik_interaction block.");

  const Value turn = with_prompt.turn_start_params("t1", message);
  EXPECT_EQ(turn["input"], Value::parse(R"([{"type":"text","text":""}])"));
  EXPECT_FALSE(turn.contains("developerInstructions"));

  const Value resume = plain.thread_resume_params("t1", SendMessageRequest{});
  EXPECT_EQ(resume, Value::parse(R"({"threadId":"t1","approvalPolicy":"untrusted","approvalsReviewer":"user",)"
                                 R"("sandboxPolicy":{"type":"readOnly","networkAccess":false}})"));
  message.model = "gpt-5";
  EXPECT_EQ(plain.turn_start_params("t1", message)["model"], "gpt-5");
}

}  // namespace
}  // namespace kivo_tovik_agent_codex::params
