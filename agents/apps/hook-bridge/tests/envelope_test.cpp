// Envelope building: event names, hook JSON fields and the terminal context from an
// injected environment.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kivo_hook_bridge/envelope.h"

namespace {

using base::json::Value;
using kivo_hook_bridge::AgentProvider;
using kivo_hook_bridge::HookEventType;
using kivo_hook_bridge::ProcessFacts;

ProcessFacts facts(std::map<std::string, std::string, std::less<>> env = {}) {
  ProcessFacts f;
  f.env = base::map_env(std::move(env));
  f.process_id = 4242;
  f.parent_process_id = 77;
  f.program_path = "/opt/murmex/kivo-hook-bridge";
  f.current_directory = "/work/project";
  return f;
}

kivo_hook_bridge::BridgeEnvelope build(std::string_view input, const ProcessFacts& f = facts(),
                                       HookEventType event = HookEventType::kPreToolUse) {
  auto e = kivo_hook_bridge::build_envelope(AgentProvider::Kind::kClaudeCode, event, input, f);
  EXPECT_TRUE(e.has_value()) << e.error();
  return e.value_or(kivo_hook_bridge::BridgeEnvelope{});
}

TEST(EventNames, KebabAndSnakeFormsExactCase) {
  EXPECT_EQ(kivo_hook_bridge::parse_event_type("pre-tool-use").value(), HookEventType::kPreToolUse);
  EXPECT_EQ(kivo_hook_bridge::parse_event_type("pre_tool_use").value(), HookEventType::kPreToolUse);
  EXPECT_EQ(kivo_hook_bridge::parse_event_type("permission-request").value(), HookEventType::kPermissionRequest);
  EXPECT_EQ(kivo_hook_bridge::parse_event_type("user_prompt_submit").value(), HookEventType::kUserPromptSubmit);
  EXPECT_EQ(kivo_hook_bridge::parse_event_type("stop").value(), HookEventType::kStop);
  EXPECT_EQ(kivo_hook_bridge::parse_event_type("Pre-Tool-Use").error(), "unknown event type: Pre-Tool-Use");
  EXPECT_TRUE(kivo_hook_bridge::expects_response(HookEventType::kPermissionRequest));
  EXPECT_FALSE(kivo_hook_bridge::expects_response(HookEventType::kNotification));
}

TEST(BuildEnvelope, HookFieldsAndDefaults) {
  const auto full = build(R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":"ls"},"x":1})");
  EXPECT_EQ(full.session_id, "s-1");
  EXPECT_EQ(full.tool_name, "Bash");
  EXPECT_EQ(full.tool_input, (Value{{"command", "ls"}}));
  EXPECT_EQ(full.context["x"], 1);
  EXPECT_TRUE(full.expects_response);
  EXPECT_EQ(full.id.version(), 4);
  EXPECT_NE(full.id, build("{}").id);

  const auto empty = build("");
  EXPECT_EQ(empty.session_id, "unknown");
  EXPECT_FALSE(empty.tool_name);
  EXPECT_FALSE(empty.tool_input);
  EXPECT_EQ(empty.context, Value::object());

  const auto array = build("[1,2]");
  EXPECT_EQ(array.session_id, "unknown");
  EXPECT_EQ(array.context, Value::object());

  EXPECT_EQ(build(R"({"session_id":42})").session_id, "unknown");
  EXPECT_EQ(build(R"({"session_id":""})").session_id, "");
  const auto null_input = build(R"({"tool_input":null})");
  ASSERT_TRUE(null_input.tool_input);
  EXPECT_TRUE(null_input.tool_input->is_null());
  EXPECT_FALSE(build("{}", facts(), HookEventType::kNotification).expects_response);

  auto blank = kivo_hook_bridge::build_envelope(AgentProvider::Kind::kCodex, HookEventType::kStop, "  \n", facts());
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().starts_with("invalid stdin JSON: EOF while parsing")) << blank.error();
}

TEST(BuildEnvelope, NavigationFromProviderAndSession) {
  auto e = kivo_hook_bridge::build_envelope(AgentProvider::Kind::kCodex, HookEventType::kStop,
                                            R"({"session_id":"thread-9"})", facts());
  ASSERT_TRUE(e && e->agent_navigation);
  EXPECT_EQ(e->agent_navigation->deep_link, "codex://threads/thread-9");
  EXPECT_FALSE(build("{}").agent_navigation);
}

TEST(TerminalContext, ProcessFactsAndEnvironmentFirst) {
  const auto c = build(R"({"tty":"/dev/json","cwd":"/json","wezterm_pane_id":"9"})",
                       facts({{"TTY", "  /dev/ttys003 "}, {"WEZTERM_PANE", "3"}, {"TERM_PROGRAM", "WezTerm"}}))
                     .terminal_context;
  EXPECT_EQ(c.platform, "macos");
  EXPECT_EQ(c.process_id, 77u);  // the agent: the bridge's parent
  EXPECT_EQ(c.parent_process_id, 77u);
  EXPECT_EQ(c.process_name, "kivo-hook-bridge");
  EXPECT_EQ(c.current_directory, "/work/project");
  EXPECT_EQ(c.tty, "/dev/ttys003");
  EXPECT_EQ(c.wezterm_pane_id, "3");
  EXPECT_EQ(c.terminal_bundle_id, "com.github.wez.wezterm");
  EXPECT_FALSE(c.integrations.empty());
  EXPECT_EQ(c.integrations.front().id, "wezterm");

  // Without process facts or variables the hook JSON fills in.
  ProcessFacts bare = facts();
  bare.parent_process_id = 0;
  bare.current_directory.reset();
  const auto j = build(R"({"tty":"/dev/json","cwd":"/json","ppid":"+12","wezterm_pane_id":"9"})", bare)
                     .terminal_context;
  EXPECT_EQ(j.tty, "/dev/json");
  EXPECT_EQ(j.current_directory, "/json");
  EXPECT_EQ(j.parent_process_id, 12u);
  EXPECT_EQ(j.wezterm_pane_id, "9");
}

TEST(TerminalContext, TmuxValueParts) {
  struct Case {
    std::string tmux;
    std::string json;
    std::optional<std::string> socket;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"/private/tmp/tmux-501/default,1234,5", "{}", "/private/tmp/tmux-501/default", 1234u, "5"},
      {"/tmp/sock,abc,2", R"({"tmux_server_pid":"+77"})", "/tmp/sock", 77u, "2"},
      {"/tmp/sock,12,3,4", "{}", "/tmp/sock", 12u, "3,4"},
      {"/tmp/sock", R"({"tmux_server_pid":77.5,"tmux_session_id":"j"})", "/tmp/sock", std::nullopt, "j"},
      {"/tmp/sock,x", R"({"tmux_server_pid":"-77"})", "/tmp/sock", std::nullopt, std::nullopt},
      {"/tmp/sock,x", R"({"tmux_server_pid":4294967296})", "/tmp/sock", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = build(c.json, facts({{"TMUX", c.tmux}})).terminal_context;
    EXPECT_EQ(t.tmux_session, c.tmux);
    EXPECT_EQ(t.tmux_socket_path, c.socket) << c.tmux;
    EXPECT_EQ(t.tmux_server_pid, c.pid) << c.tmux << " " << c.json;
    EXPECT_EQ(t.tmux_session_id, c.session) << c.tmux;
    EXPECT_TRUE(t.is_tmux);
  }
  const auto blank = build("{}", facts({{"TMUX", "   "}})).terminal_context;
  EXPECT_FALSE(blank.tmux_session);
  EXPECT_FALSE(blank.is_tmux);
}

TEST(TerminalContext, ProgramsBundlesAndCmux) {
  using Env = std::map<std::string, std::string, std::less<>>;
  const auto apple = build("{}", facts(Env{{"TERM_PROGRAM", "Apple_Terminal"}})).terminal_context;
  EXPECT_EQ(apple.terminal_bundle_id, "com.apple.Terminal");
  EXPECT_FALSE(build("{}", facts(Env{{"TERM_PROGRAM", "WEZTERM"}})).terminal_context.terminal_bundle_id);
  const auto given = build("{}", facts(Env{{"TERM_PROGRAM", "iTerm.app"}, {"__CFBundleIdentifier", "x.y"}}));
  EXPECT_EQ(given.terminal_context.terminal_bundle_id, "x.y");

  const auto cmux = build("{}", facts(Env{{"TERM_PROGRAM", "CMUX"}})).terminal_context;
  EXPECT_TRUE(cmux.is_cmux);
  EXPECT_FALSE(cmux.terminal_bundle_id);
  const auto socket = build("{}", facts(Env{{"CMUX_SOCKET", "/tmp/c.sock"}})).terminal_context;
  EXPECT_EQ(socket.cmux_socket_path, "/tmp/c.sock");
  EXPECT_TRUE(socket.is_cmux);
  EXPECT_FALSE(build("{}").terminal_context.is_cmux);

  const auto wt = build("{}", facts(Env{{"WT_SESSION", "wt-1"}})).terminal_context;
  EXPECT_EQ(wt.terminal_program, "WindowsTerminal");
  EXPECT_EQ(wt.windows_terminal_session_id, "wt-1");
  EXPECT_EQ(build("{}", facts(Env{{"ConEmuANSI", "ON"}})).terminal_context.terminal_program, "ConEmu");
}

TEST(EnvValue, TrimmedUtf8NonBlank) {
  const auto env = base::map_env({{"A", " x "}, {"B", "  "}, {"C", "\xff"}});
  EXPECT_EQ(kivo_hook_bridge::env_value(env, "A"), "x");
  EXPECT_FALSE(kivo_hook_bridge::env_value(env, "B"));
  EXPECT_FALSE(kivo_hook_bridge::env_value(env, "C"));
  EXPECT_FALSE(kivo_hook_bridge::env_value(env, "D"));
}

}  // namespace
