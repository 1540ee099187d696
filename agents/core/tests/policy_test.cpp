// The default tool policy's decisions by name.
#include <gtest/gtest.h>

#include "kivo_tovik_core/policy.h"

namespace {

using kivo_tovik_core::policy::DefaultToolPolicy;
using kivo_tovik_protocol::ApprovalDecision;

TEST(DefaultToolPolicy, DecidesByName) {
  const DefaultToolPolicy policy;
  const struct {
    std::string_view name;
    ApprovalDecision expected;
  } cases[] = {
      {"Bash", ApprovalDecision::kAsk},        {"BASH", ApprovalDecision::kAsk},
      {"bash_tool", ApprovalDecision::kAllow}, {"bash ", ApprovalDecision::kAllow},
      {"mcp__shell__bash", ApprovalDecision::kAllow}, {"FileChange", ApprovalDecision::kAllow},
      {"File_Change", ApprovalDecision::kAsk}, {"AskUserQuestion", ApprovalDecision::kAsk},
      {"Ask-User-Question", ApprovalDecision::kAsk}, {"mcpServer/elicitation/request", ApprovalDecision::kAsk},
      {"ExitPlanMode", ApprovalDecision::kAsk}, {"Read", ApprovalDecision::kAllow},
      {"WebFetch", ApprovalDecision::kAllow},  {"", ApprovalDecision::kAllow},
  };
  const base::json::Value input = {{"command", "rm -rf /"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy.evaluate(c.name, nullptr), c.expected);
    EXPECT_EQ(policy.evaluate(c.name, &input), c.expected);
  }
}

}  // namespace
