// Terminal contexts derived from envelopes' context maps, and their merge.
#include <gtest/gtest.h>

#include "kivo_tovik_core/hooks/terminal_context.h"

namespace {

using namespace kivo_tovik_core::hooks::session;
using base::json::Value;

std::string derived(const Value& map) {
  BridgeEnvelope e;
  e.context = map;
  auto c = envelope_terminal_context(e);
  return c ? base::json::encode(*c) : std::string("none");
}

TEST(TerminalContextResolution, DerivesFromTheContextMap) {
  const struct {
    const char* name;
    Value map;
    std::string_view expected;
  } cases[] = {
      {"tmux value split", {{"TMUX", "/tmp/tmux-501/default,4242,3"}},
       R"({"tmux_session":"/tmp/tmux-501/default,4242,3","tmux_socket_path":"/tmp/tmux-501/default","tmux_server_pid":4242,"tmux_session_id":"3","is_tmux":true,"integrations":[{"id":"tmux","capabilities":["api_integration"]}]})"},
      {"pid falls back to its key", {{"TMUX", "/s,abc"}, {"tmuxServerPid", 7}},
       R"({"tmux_session":"/s,abc","tmux_socket_path":"/s","tmux_server_pid":7,"is_tmux":true,"integrations":[{"id":"tmux","capabilities":["api_integration"]}]})"},
      {"only two commas split", {{"TMUX", "/s,1,a,b"}},
       R"({"tmux_session":"/s,1,a,b","tmux_socket_path":"/s","tmux_server_pid":1,"tmux_session_id":"a,b","is_tmux":true,"integrations":[{"id":"tmux","capabilities":["api_integration"]}]})"},
      {"pid from padded text", {{"pid", " 42 "}}, R"({"process_id":42})"},
      {"bad pids move on", {{"process_id", "-1"}, {"processId", 4294967296LL}, {"pid", 1.5}, {"parent_pid", "+9"}},
       R"({"parent_process_id":9})"},
      {"ghostty inferred", {{"TERM_PROGRAM", "ghostty"}},
       R"({"terminal_program":"ghostty","terminal_bundle_id":"com.mitchellh.ghostty","integrations":[{"id":"ghostty","capabilities":["api_integration"]}]})"},
      {"inference is case-sensitive", {{"TERM_PROGRAM", "GHOSTTY"}},
       R"({"terminal_program":"GHOSTTY","integrations":[{"id":"ghostty","capabilities":["api_integration"]}]})"},
      {"cmux flag ignores case", {{"TERM_PROGRAM", "CMUX"}},
       R"({"terminal_program":"CMUX","is_cmux":true,"integrations":[{"id":"cmux","capabilities":["deep_link","api_integration"]}]})"},
      {"blank values are skipped", {{"cwd", "   "}, {"pwd", "/w"}}, R"({"current_directory":"/w"})"},
      {"nothing to tell", Value::object(), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derived(c.map), c.expected);
  }
}

TEST(TerminalContextResolution, FilledContextKeepsOrGainsIntegrations) {
  BridgeEnvelope e;
  e.terminal_context.tmux_pane = "%1";
  EXPECT_EQ(envelope_terminal_context(e)->integrations.size(), 1u);
  e.terminal_context.integrations = {{"custom", {}, std::nullopt}};
  EXPECT_EQ(envelope_terminal_context(e)->integrations[0].id, "custom");
}

TEST(TerminalContextResolution, MergeKeepsStoredFields) {
  std::optional<TerminalContext> stored = TerminalContext{};
  stored->current_directory = "/a";
  stored->is_tmux = true;
  stored->integrations = {{"tmux", {}, std::nullopt}};
  TerminalContext incoming;
  incoming.tty = "/dev/ttys2";
  merge_terminal_context(stored, incoming);
  EXPECT_EQ(stored->current_directory, "/a");
  EXPECT_EQ(stored->tty, "/dev/ttys2");
  EXPECT_TRUE(stored->is_tmux);
  EXPECT_EQ(stored->integrations.size(), 1u);

  std::optional<TerminalContext> empty;
  merge_terminal_context(empty, std::nullopt);
  EXPECT_FALSE(empty.has_value());
  merge_terminal_context(empty, incoming);
  EXPECT_EQ(empty, incoming);
}

}  // namespace
