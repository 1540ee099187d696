// Terminal integrations and navigation links from a table of contexts.
#include <gtest/gtest.h>

#include "kivo_tovik_core/hooks/agent_navigation.h"
#include "kivo_tovik_core/hooks/terminal.h"

namespace {

using namespace kivo_tovik_core::hooks;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::NavigationStability;
using kivo_tovik_protocol::TerminalContext;

TEST(TerminalIntegrations, ResolveFromContexts) {
  const auto with = [](auto fill) {
    TerminalContext c;
    fill(c);
    return base::json::encode(terminal::resolve_terminal_integrations(c));
  };
  EXPECT_EQ(with([](TerminalContext& c) { c.cmux_surface_id = "s"; }),
            R"([{"id":"cmux","capabilities":["deep_link","api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) {
              c.terminal_program = "iTerm.app";
              c.iterm_session_id = "w0t0p0:ABC";
              c.tmux_pane = "%1";
            }),
            R"([{"id":"iterm2","capabilities":["deep_link","api_integration"],"deep_link":"iterm2:///reveal?sessionid=w0t0p0%3AABC"},{"id":"tmux","capabilities":["api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) {
              c.cmux_workspace_id = "w 1";
              c.cmux_surface_id = "s";
              c.iterm_session_id = "x";
            }),
            R"([{"id":"cmux","capabilities":["deep_link","api_integration"],"deep_link":"cmux://workspace/w%201/surface/s"}])");
  EXPECT_EQ(with([](TerminalContext& c) { c.terminal_bundle_id = "COM.APPLE.TERMINAL"; }),
            R"([{"id":"apple_terminal","capabilities":["api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) { c.terminal_program = "ConEmu"; }),
            R"([{"id":"conemu","capabilities":["api_integration"]}])");
  EXPECT_EQ(with([](TerminalContext& c) { c.terminal_program = "xterm"; }), "[]");
}

TEST(TerminalIntegrations, PercentEncodesBytes) {
  EXPECT_EQ(terminal::percent_encode_component("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(terminal::percent_encode_component("a b\xC3\xA9"), "a%20b%C3%A9");
  std::vector<kivo_tovik_protocol::TerminalIntegration> list;
  terminal::push_unique(list, terminal::integration("tmux", false, std::nullopt));
  terminal::push_unique(list, terminal::integration("tmux", true, "x"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].deep_link.has_value());
}

TEST(AgentNavigation, LinksForSessions) {
  using K = AgentProvider::Kind;
  const auto link = [](K kind, std::string_view id) {
    auto nav = agent_navigation::resolve_agent_navigation(kind, id);
    return nav ? nav->deep_link + (nav->stability == NavigationStability::kStable ? " stable" : " best_effort")
               : std::string("none");
  };
  EXPECT_EQ(link(K::kClaudeCode, "  unknown "), "none");
  EXPECT_EQ(link(K::kClaudeCode, "session_01ab"), "claude://code/session_01ab stable");
  for (const char* id : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                         "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_EQ(link(K::kClaudeCode, id), "claude://resume?session=67e55044-10b1-426f-9247-bb680e5fe0c8 best_effort")
        << id;
  }
  EXPECT_EQ(link(K::kClaudeCode, "{67e55044-10b1-426f-9247-bb680e5fe0c8"), "none");
  EXPECT_EQ(link(K::kClaudeCode, "abc"), "none");
  EXPECT_EQ(link(K::kCodex, "abc"), "codex://threads/abc stable");
  EXPECT_EQ(link(K::kHermes, "abc"), "none");

  EXPECT_EQ(agent_navigation::resolve_new_agent_navigation(K::kCodex, "fix the build")->deep_link,
            "codex://threads/new?prompt=fix%20the%20build");
  EXPECT_EQ(agent_navigation::resolve_new_agent_navigation(K::kCodex, "  ")->deep_link, "codex://threads/new");
  EXPECT_EQ(agent_navigation::resolve_new_agent_navigation(K::kClaudeCode, "a-b")->deep_link,
            "claude://claude.ai/new?q=a%2Db");
  EXPECT_FALSE(agent_navigation::resolve_new_agent_navigation(K::kOpenCode, std::nullopt).has_value());
}

}  // namespace
