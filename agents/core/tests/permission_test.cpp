// Permission metadata lookups, Codex auto-approval (hook metadata and the global state
// file in a temporary home) and the Claude bypass-mode fall-through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/log/testing/capture_sink.h"
#include "kivo_tovik_core/hooks/permission.h"

namespace {

using namespace kivo_tovik_core::hooks::session;
using base::json::Value;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::HookEventType;

BridgeEnvelope codex(HookEventType type, std::string tool, Value context, std::optional<Value> input = {}) {
  BridgeEnvelope e;
  e.provider = AgentProvider::Kind::kCodex;
  e.session_id = "codex:thread-1";
  e.event_type = type;
  e.tool_name = std::move(tool);
  e.context = std::move(context);
  e.tool_input = std::move(input);
  return e;
}

TEST(PermissionMetadata, BlankValueStopsTheTopLevelSearch) {
  const Value v = {{"permission_mode", " "}, {"approvalMode", "never"}, {"config", {{"approval_mode", "auto"}}}};
  EXPECT_FALSE(first_nonempty_string(v, kPermissionModeKeys).has_value());
  EXPECT_EQ(permission_metadata_value(v, kPermissionModeKeys), "auto");
  EXPECT_TRUE(is_codex_auto_approval_value("on-failure"));
  EXPECT_FALSE(is_codex_auto_approval_value("on-request"));
  EXPECT_TRUE(is_user_question_tool_name("TovikInteraction"));
}

TEST(PermissionMetadata, CodexAutoApproval) {
  const std::optional<std::filesystem::path> no_home;
  using D = std::optional<ApprovalDecision>;
  EXPECT_EQ(codex_hook_auto_approval_decision(codex(HookEventType::kPreToolUse, "shell", {{"approvalPolicy", "on-failure"}}), no_home),
            D(ApprovalDecision::kAllow));
  EXPECT_EQ(codex_hook_auto_approval_decision(codex(HookEventType::kPreToolUse, "shell", {{"approvalPolicy", "on-request"}}), no_home),
            D());
  EXPECT_EQ(codex_hook_auto_approval_decision(codex(HookEventType::kPreToolUse, "AskUserQuestion", {{"approval_policy", "never"}}), no_home),
            D());
  EXPECT_EQ(codex_hook_auto_approval_decision(codex(HookEventType::kPostToolUse, "shell", {{"approval_policy", "never"}}), no_home),
            D());
  // The tool input is written by the model: it never switches auto-approval on.
  EXPECT_EQ(codex_hook_auto_approval_decision(
                codex(HookEventType::kPermissionRequest, "shell", Value::object(),
                      Value{{"config", {{"approval_mode", "full_access"}}}}),
                no_home),
            D());
}

// Polls `decided` for up to 20 s until it answers `want`.
template <class F>
bool answers(F decided, std::optional<ApprovalDecision> want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (decided() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return decided() == want;
}

// The state file is read off the caller: a rewritten file allows nothing until the new
// one is parsed, and one that does not parse allows nothing (an older good read must not
// answer for a file that may now say otherwise).
TEST(PermissionMetadata, CodexGlobalStateFile) {
  char dir[] = "/tmp/kvp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path home = dir;
  const auto e = codex(HookEventType::kPreToolUse, "shell", Value::object());
  auto other = e;
  other.session_id = "thread-2";
  const auto first = [&] { return codex_hook_auto_approval_decision(e, home); };
  const auto second = [&] { return codex_hook_auto_approval_decision(other, home); };
  EXPECT_FALSE(first().has_value());  // no file yet
  std::filesystem::create_directories(home / ".codex");
  const auto state = home / ".codex" / ".codex-global-state.json";
  const auto rewrite = [&](const std::string& text) {
    const auto before = std::filesystem::exists(state) ? std::filesystem::last_write_time(state)
                                                       : std::filesystem::file_time_type{};
    std::ofstream(state) << text;
    std::filesystem::last_write_time(state, before + std::chrono::seconds(2));
  };
  rewrite(R"({"electron-persisted-atom-state":{"heartbeat-thread-permissions-by-id":{"thread-1":{"approvalPolicy":"never"},"thread-2":{}}}})");
  EXPECT_TRUE(answers(first, ApprovalDecision::kAllow));
  EXPECT_FALSE(second().has_value());

  rewrite(R"({"electron-persisted-atom-state":{"heartbeat-thread-permissions-by-id":{"thread-2":{"approvalPolicy":"never"}}}})");
  // The call that finds the file changed asks: the earlier read no longer answers.
  EXPECT_FALSE(first().has_value());
  EXPECT_TRUE(answers(second, ApprovalDecision::kAllow));
  EXPECT_FALSE(first().has_value());

  // Half written: nothing is allowed, neither while it is read nor after.
  {
    base::log::testing::CaptureSink sink;
    rewrite(R"({"electron-persisted-atom-state":{"heartbeat-thread-per)");
    EXPECT_FALSE(second().has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sink.contains("Codex global state not parsed") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(sink.contains("Codex global state not parsed"));
    EXPECT_FALSE(second().has_value());
    // Written whole again: it allows once read.
    rewrite(R"({"electron-persisted-atom-state":{"heartbeat-thread-permissions-by-id":{"thread-2":{"approvalPolicy":"never"}}}})");
    EXPECT_TRUE(answers(second, ApprovalDecision::kAllow));
  }

  // Something other than a file there (a pipe nobody writes) is not read: reading it
  // would stall every envelope behind this one.
  std::filesystem::remove(state);
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  auto answer = std::make_shared<std::promise<std::optional<ApprovalDecision>>>();
  auto decided = answer->get_future();
  std::thread([answer, e, home] { answer->set_value(codex_hook_auto_approval_decision(e, home)); }).detach();
  ASSERT_EQ(decided.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the state read blocked";
  EXPECT_FALSE(decided.get().has_value());
  std::filesystem::remove_all(home);
}

TEST(PermissionMetadata, ClaudeBypassFallsThrough) {
  BridgeEnvelope e;
  e.provider = AgentProvider::Kind::kClaudeCode;
  e.event_type = HookEventType::kPreToolUse;
  e.tool_name = "Bash";
  e.context = {{"permissionMode", "bypassPermissions"}};
  EXPECT_TRUE(claude_pre_tool_use_falls_through(e, ApprovalDecision::kAsk));
  EXPECT_FALSE(claude_pre_tool_use_falls_through(e, ApprovalDecision::kDeny));
  e.context = {{"metadata", {{"permission_mode", "bypassPermissions"}}}};
  EXPECT_TRUE(claude_pre_tool_use_falls_through(e, ApprovalDecision::kAsk));
  e.tool_name = "ExitPlanMode";
  EXPECT_FALSE(claude_pre_tool_use_falls_through(e, ApprovalDecision::kAsk));
  e.tool_name = "Bash";
  e.event_type = HookEventType::kPermissionRequest;
  EXPECT_FALSE(claude_pre_tool_use_falls_through(e, ApprovalDecision::kAsk));
}

}  // namespace
