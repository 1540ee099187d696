// Hook answer output per provider: a table of answers and the exact text printed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kivo_hook_bridge/response.h"

namespace {

using base::json::Value;
using kivo_hook_bridge::AgentProvider;
using kivo_hook_bridge::BridgeResponse;
using kivo_hook_bridge::HookEventType;
using kivo_tovik_protocol::ApprovalDecision;
using P = AgentProvider::Kind;
using D = ApprovalDecision;

struct ResponseCase {
  const char* name;
  AgentProvider provider;
  HookEventType event;
  D decision;
  std::optional<std::string> reason;
  std::optional<Value> updated;
  std::optional<std::string> tool;
  std::optional<Value> input;
  std::optional<std::string> expected;
};

TEST(StdoutJson, EveryProviderAndDecision) {
  const auto pre = HookEventType::kPreToolUse;
  const auto perm = HookEventType::kPermissionRequest;
  const std::string first = "User answered the pending question via Murmex Pet.";
  const ResponseCase cases[] = {
      {"claude ask prints nothing", P::kClaudeCode, pre, D::kAsk, "r", {}, {}, {}, std::nullopt},
      {"claude permission ask prints nothing", P::kClaudeCode, perm, D::kAsk, {}, {}, {}, {}, std::nullopt},
      {"claude allow empty reason", P::kClaudeCode, pre, D::kAllow, "", {}, "Bash", Value{{"command", "ls"}},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":""}})"},
      {"claude exit plan mode echoes input", P::kClaudeCode, pre, D::kAllow, {}, {}, "exitplanmode",
       Value{{"plan", "p"}},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"plan":"p"}}})"},
      {"claude merges updated input", P::kClaudeCode, pre, D::kAllow, {}, Value{{"command", "ls -la"}}, "Bash",
       Value{{"description", "d"}, {"command", "ls"}},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"command":"ls -la","description":"d"}}})"},
      {"claude updated string", P::kClaudeCode, pre, D::kAllow, {}, Value("x"), "Bash", Value{{"a", 1}},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":"x"}})"},
      {"claude deny drops updated input", P::kClaudeCode, pre, D::kDeny, "no", Value{{"a", 1}}, "Bash", {},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})"},
      {"claude permission allow", P::kClaudeCode, perm, D::kAllow, {}, {}, {}, {},
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
      {"claude permission deny keeps updated", P::kClaudeCode, perm, D::kDeny, "why", Value{{"b", 2}, {"a", 1}}, {}, {},
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"why","updatedInput":{"a":1,"b":2}}}})"},
      {"codex ask prints nothing", P::kCodex, pre, D::kAsk, {}, {}, {}, {}, std::nullopt},
      {"codex allow prints nothing", P::kCodex, pre, D::kAllow, {}, {}, {}, {}, std::nullopt},
      {"codex deny blank reason", P::kCodex, pre, D::kDeny, "   ", {}, {}, {},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied by Kivo Tovik policy"}})"},
      {"codex permission allow", P::kCodex, perm, D::kAllow, {}, {}, {}, {},
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {"codex permission deny", P::kCodex, perm, D::kDeny, "stop", {}, {}, {},
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"stop"},"hookEventName":"PermissionRequest"}})"},
      {"codex permission ask", P::kCodex, perm, D::kAsk, {}, {}, {}, {}, std::nullopt},
      {"codex answers", P::kCodex, pre, D::kAllow, {},
       Value{{"answers", Value{{"q2", Value::array({"A", " ", "B"})}, {"q1", "  yes "}}}}, {}, {},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
           first + R"(\n- q1: yes\n- q2: A, B"}})"},
      {"codex nested answers", P::kCodex, pre, D::kAllow, {},
       Value{{"answers", Value{{"q", Value{{"answers", Value::array({"Yes"})}}}}}}, {}, {},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
           first + R"(\n- q: Yes"}})"},
      {"codex answers without lines", P::kCodex, pre, D::kAllow, {},
       Value{{"answers", Value{{"q", Value{{"other", 1}}}, {"r", Value::array({1, 2})}}}}, {}, {}, std::nullopt},
      {"codex empty answers", P::kCodex, pre, D::kAllow, {}, Value{{"answers", Value::object()}}, {}, {},
       std::nullopt},
      {"openclaw ask", P::kOpenClaw, pre, D::kAsk, {}, {}, {}, {}, R"({"decision":"ask","reason":null})"},
      {"openclaw deny", P::kOpenClaw, perm, D::kDeny, "r", {}, {}, {}, R"({"decision":"deny","reason":"r"})"},
      {"hermes permission allow", P::kHermes, perm, D::kAllow, {}, {}, {}, {},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"},
      {"custom ask", AgentProvider::custom("Claude"), pre, D::kAsk, {}, {}, {}, {},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})"},
  };
  for (const auto& c : cases) {
    const BridgeResponse r{kivo_tovik_protocol::Uuid::new_v4(), c.decision, c.reason, c.updated};
    EXPECT_EQ(kivo_hook_bridge::stdout_json_for_response(c.provider, c.event, r, c.tool, c.input), c.expected)
        << c.name;
  }
}

TEST(StdoutJson, InputObjectsAreWrittenWithSortedKeys) {
  const BridgeResponse r{kivo_tovik_protocol::Uuid::new_v4(), D::kAllow, std::nullopt, std::nullopt};
  const Value input = {{"z", Value{{"y", 1}, {"b", 2}}}, {"a", Value::array({Value{{"d", 1}, {"c", 2}}})}};
  EXPECT_EQ(kivo_hook_bridge::stdout_json_for_response(P::kClaudeCode, HookEventType::kPreToolUse, r, "ExitPlanMode",
                                                       input),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"a":[{"c":2,"d":1}],"z":{"b":2,"y":1}}}})");
}

}  // namespace
