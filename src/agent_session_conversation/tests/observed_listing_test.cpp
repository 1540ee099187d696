// The observed-session listing: provider filter, order and cap, the terminal's
// directory over the summary's, hook defaults without a summary, and no loading when
// nothing was observed.
#include <gtest/gtest.h>

#include "app_lib/agent_session_conversation/observed_listing.h"
#include "lists_fixture.h"

namespace app_lib::agent_session_conversation::observed {
namespace {

using kivo_tovik_protocol::AgentProvider;
using testing::summary_row;

ObservedAgentSession seen(std::string provider, std::string id, std::uint64_t sequence, SessionPhase phase) {
  ObservedAgentSession s;
  s.identity = *AgentSessionIdentity::make(provider, id);
  s.session_id = id;
  s.last_sequence = sequence;
  s.observed_at = static_cast<std::int64_t>(sequence) - 3;
  s.phase = phase;
  return s;
}

TEST(ObservedListing, FiltersSortsAndCaps) {
  std::vector<ObservedAgentSession> sessions;
  for (std::uint64_t i = 0; i < 30; ++i) {
    sessions.push_back(seen(i % 3 ? "claude-code" : "claude", "s" + std::to_string(i), i,
                            i % 2 ? SessionPhase::kEnded : SessionPhase::kThinking));
  }
  sessions.push_back(seen("codex", "hidden", 99, SessionPhase::kThinking));
  const auto rows = project_observed_sessions(sessions, {}, false, true);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0].session_id, "s28");  // not ended, most recently observed
  EXPECT_EQ(rows[14].session_id, "s0");
  EXPECT_EQ(rows[15].session_id, "s29");  // then the ended ones
  EXPECT_FALSE(rows[15].active);
  EXPECT_EQ(rows[0].last_active, "25");
  EXPECT_EQ(project_observed_sessions(sessions, {}, true, false).size(), 1u);  // Codex on, Claude off
}

TEST(ObservedListing, EnrichesWithTheSummaryButPrefersTheTerminal) {
  auto session = seen("codex", "codex:t1", 1, SessionPhase::kProcessing);
  kivo_tovik_protocol::TerminalContext terminal;
  terminal.current_directory = " /Users/a/proj/ ";
  terminal.process_id = 7;
  session.terminal = terminal;
  auto summary = summary_row(AgentProvider(AgentProvider::Kind::kCodex), "t1", 500);
  summary.working_dir = "/elsewhere/other";
  summary.title = "Title";
  summary.local_process_id = 9;
  auto row = project_observed_session(session, summary);
  EXPECT_EQ(row.source, "app-server");
  EXPECT_EQ(row.session_id, "codex:t1");
  EXPECT_EQ(row.working_dir, "/Users/a/proj/");
  EXPECT_EQ(row.project_name, "proj");
  EXPECT_EQ(row.title, "Title");
  EXPECT_EQ(row.updated_at_unix_seconds, 500);
  EXPECT_EQ(row.local_process_id, 7u);
  EXPECT_EQ(row.phase, "idle");  // the summary's
  // The index finds the summary by identity in the listing.
  EXPECT_EQ(project_observed_sessions({session}, {summary}, true, false)[0].title, "Title");

  auto bare = project_observed_session(seen("claude", "s", 1, SessionPhase::kWaitingInput), std::nullopt);
  EXPECT_EQ(bare.source, "hook");
  EXPECT_EQ(bare.health, "ok");
  EXPECT_EQ(bare.client_kind, "unknown");
  EXPECT_EQ(bare.phase, "waiting_input");
  EXPECT_EQ(bare.working_dir, std::nullopt);
  EXPECT_EQ(bare.project_name, std::nullopt);
  EXPECT_EQ(bare.updated_at_unix_seconds, std::nullopt);
}

class ObservedListingTest : public testing::ListsTest {};

TEST_F(ObservedListingTest, NothingObservedLoadsNothing) {
  handle().manage(new_observed_agent_sessions_state());
  enable("codex", true);
  EXPECT_TRUE(run(list_observed(handle(), true)).empty());
  EXPECT_EQ(codex->starts.load(), 0);
  run(observe_hook_event(handle(), "codex", "t1", SessionPhase::kThinking, std::nullopt));
  codex->runtime->summaries = std::vector<SessionSummary>{summary_row(AgentProvider(AgentProvider::Kind::kCodex), "t1", 5)};
  auto rows = run(list_observed(handle(), false));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].updated_at_unix_seconds, 5);
}

}  // namespace
}  // namespace app_lib::agent_session_conversation::observed
