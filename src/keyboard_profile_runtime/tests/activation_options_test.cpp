// The voice activation options: six fixed groups from the desktop applications and the
// agent sessions.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_lib/keyboard_profile_runtime/profile.h"

namespace app_lib::keyboard_profile_runtime {
namespace {

UnifiedAgentSession session(std::string provider, std::string kind, std::string id, std::optional<std::int64_t> updated,
                            bool active = false) {
  UnifiedAgentSession s;
  s.provider = std::move(provider);
  s.client_kind = std::move(kind);
  s.session_id = std::move(id);
  s.updated_at_unix_seconds = updated;
  s.active = active;
  s.last_active = "2026-01-01T00:00:00Z";
  return s;
}

std::vector<std::string> option_ids(const KeyboardVoiceActivationGroup& group) {
  std::vector<std::string> out;
  for (const auto& o : group.options) out.push_back(o.id);
  return out;
}

TEST(ActivationOptions, SixGroupsFromAppsAndSessions) {
  const auto empty = project_activation_options({}, {});
  ASSERT_EQ(empty.groups.size(), 6u);
  EXPECT_EQ(base::json::encode_value(empty.groups[0]), base::json::Value::parse(R"({"id":"current_input",
      "label":"Current Input","options":[{"id":"focused-input","label":"Current Input","description":null,
      "clientKind":null,"updatedAtUnixSeconds":null,"logoId":null,"iconCacheKey":null,"current":true,
      "target":{"type":"focused_input"}}]})"));
  for (std::size_t i = 1; i < 6; ++i) EXPECT_TRUE(empty.groups[i].options.empty());

  KeyflowDesktopApp notes{"app:notes", "Notes", std::string("notes"), std::nullopt, {}, true, false};
  notes.app.display_name = "Notes";
  KeyflowDesktopApp gone = notes;
  gone.id = "app:gone";
  gone.available = false;
  KeyflowDesktopApp codex = notes;
  codex.id = "common:codex";
  KeyflowDesktopApp claude = notes;
  claude.id = "common:claude";
  std::vector<UnifiedAgentSession> sessions;
  for (int i = 0; i < 12; ++i) sessions.push_back(session("codex", "desktop", "t-" + std::to_string(i), 100 + i));
  sessions.push_back(session("claude-code", "cli", "claude:dup", 50));
  sessions.push_back(session("claude-code", "cli", "dup", 40, true));
  sessions.push_back(session("claude-code", "cli", "recent", 90));
  sessions.back().title = "  ";
  const auto options = project_activation_options({notes, gone, codex, claude}, sessions);
  EXPECT_EQ(option_ids(options.groups[1]), std::vector<std::string>{"application:app:notes"});
  EXPECT_EQ(options.groups[1].options[0].description, "Notes");

  const auto& desktop = options.groups[2];
  ASSERT_EQ(desktop.options.size(), 10u);
  EXPECT_EQ(desktop.options[0].id, "session:codex:t-11");
  EXPECT_EQ(desktop.options[0].logo_id, "codex");
  EXPECT_FALSE(desktop.options[0].current);

  // The active one of the two spellings survives and moves to the front as current.
  const auto& cli = options.groups[5];
  EXPECT_EQ(option_ids(cli), (std::vector<std::string>{"session:claude-code:dup", "session:claude-code:recent"}));
  EXPECT_TRUE(cli.options[0].current);
  EXPECT_EQ(cli.options[1].label, "Recent Session");
  EXPECT_EQ(cli.options[1].logo_id, "claude-code");

  // An active session that sorts fifth moves to the front.
  std::vector<UnifiedAgentSession> five;
  for (int i = 0; i < 6; ++i) five.push_back(session("codex", "cli", "c-" + std::to_string(i), 100 - i, i == 4));
  const auto group = provider_group(KeyboardVoiceActivationGroupId::CodexCli, "Codex CLI", "codex", "cli", five);
  EXPECT_EQ(option_ids(group)[0], "session:codex:c-4");
  EXPECT_TRUE(group.options[0].current);
  EXPECT_EQ(option_ids(group)[1], "session:codex:c-0");
  EXPECT_EQ(canonical_session_id("codex", " codex:x "), "x");
  EXPECT_EQ(canonical_session_id("claude-code", " claude-code:x "), "x");
  EXPECT_EQ(canonical_session_id("codex", "claude:x"), "claude:x");
}

// "Active first" between two spellings of one session and "more recent first" between
// others used to be one comparison, which is no order: x (active, 10) < codex:x (20) <
// y (15) < x. The options must not depend on the order the sessions come in.
TEST(ActivationOptions, TwinsAndRecencyGiveTheSameOptionsInAnyInputOrder) {
  struct Case {
    std::string name;
    std::vector<UnifiedAgentSession> sessions;
    std::vector<std::string> ids;
    bool first_current;
  };
  const std::vector<Case> cases{
      {"the cycle: the active twin is kept and put first",
       {session("codex", "cli", "x", 10, true), session("codex", "cli", "codex:x", 20),
        session("codex", "cli", "y", 15)},
       {"session:codex:x", "session:codex:y"},
       true},
      {"no active twin: the most recent spelling is kept, most recent first",
       {session("codex", "cli", "x", 10), session("codex", "cli", "codex:x", 20), session("codex", "cli", "y", 15),
        session("codex", "cli", "z", std::nullopt)},
       {"session:codex:codex:x", "session:codex:y", "session:codex:z"},
       false},
      {"an active session without twin moves to the front",
       {session("codex", "cli", "a", 30), session("codex", "cli", "codex:a", 5), session("codex", "cli", "b", 1, true),
        session("codex", "cli", "c", 20)},
       {"session:codex:b", "session:codex:a", "session:codex:c"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> order(c.sessions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::vector<UnifiedAgentSession> input;
      for (auto i : order) input.push_back(c.sessions[i]);
      const auto group = provider_group(KeyboardVoiceActivationGroupId::CodexCli, "Codex CLI", "codex", "cli", input);
      ASSERT_EQ(option_ids(group), c.ids);
      EXPECT_EQ(group.options[0].current, c.first_current);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace app_lib::keyboard_profile_runtime
