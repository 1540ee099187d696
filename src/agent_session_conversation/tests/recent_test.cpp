// Provider summaries, recent rows and conversations: the row projection rules, limits,
// error folding across providers, history windows with ids and times, and loading a
// conversation through the facade over a Claude transcript in a temporary home.
#include <gtest/gtest.h>

#include "app_lib/agent_session_conversation/recent.h"
#include "lists_fixture.h"

namespace app_lib::agent_session_conversation::recent {
namespace {

using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::session_query::ClientKnown;
using kivo_tovik_protocol::session_query::Message;
using kivo_tovik_protocol::session_query::MessageRole;
using kivo_tovik_protocol::session_query::SessionClientKind;
using testing::summary_row;

const AgentProvider kClaude(AgentProvider::Kind::kClaudeCode);
const AgentProvider kCodex(AgentProvider::Kind::kCodex);

TEST(RecentRows, ProjectionCleansTextsAndNamesTheProject) {
  struct Case {
    const char* name;
    std::optional<std::string> dir;
    std::optional<std::string> expected_dir, project;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"blanks", "   ", std::nullopt, std::nullopt},
      {"trailing separator", " /Users/a/proj/ ", "/Users/a/proj/", "proj"},
      {"root", "/", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = summary_row(kClaude, "s", 1);
    s.working_dir = c.dir;
    const auto row = project_recent_session(s);
    EXPECT_EQ(row.working_dir, c.expected_dir);
    EXPECT_EQ(row.project_name, c.project);
  }

  auto s = summary_row(kCodex, "c1", std::nullopt, SessionClientKind::custom("  "));
  s.model = "  ";
  s.usage.emplace().model = " gpt-5 ";
  s.title = " Fix the build ";
  auto row = project_recent_session(s);
  EXPECT_EQ(row.model, "gpt-5");
  EXPECT_EQ(row.title, "Fix the build");
  EXPECT_EQ(row.client_kind, "unknown");
  EXPECT_EQ(row.provider, "codex");
  EXPECT_EQ(base::json::encode(row),
            R"({"provider":"codex","source":"app-server","sessionId":"c1","title":"Fix the build","projectName":null,)"
            R"("workingDir":null,"updatedAtUnixSeconds":null,"phase":"idle","health":"unknown","preview":null,)"
            R"("model":"gpt-5","clientKind":"unknown"})");
  s.client_kind = SessionClientKind::custom(" web ");
  EXPECT_EQ(project_recent_session(s).client_kind, "web");
  s.client_kind = ClientKnown::kManaged;
  EXPECT_EQ(project_recent_session(s).client_kind, "managed");
  s.client_kind.reset();
  s.usage.reset();
  EXPECT_EQ(project_recent_session(s).model, std::nullopt);
}

TEST(RecentRows, LimitsAndNewestFirst) {
  std::vector<SessionSummary> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(summary_row(i % 2 ? kClaude : kCodex, "s" + std::to_string(i), i));
  rows.push_back(summary_row(kCodex, "untimed", std::nullopt));
  rows.push_back(summary_row(AgentProvider(AgentProvider::Kind::kHermes), "h", 100));
  EXPECT_EQ(project_recent_sessions(rows, std::nullopt).size(), 5u);
  EXPECT_EQ(project_recent_sessions(rows, 0).size(), 1u);
  const auto all = project_recent_sessions(rows, 50);
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front().session_id, "s24");
  EXPECT_EQ(project_recent_sessions(rows, 20).back().session_id, "s5");
  EXPECT_EQ(project_recent_sessions({rows.back(), rows[25]}, 5).size(), 1u);  // hermes left out
}

TEST(ProviderSummaries, FoldsErrorsUnlessNobodyAnswered) {
  std::vector<SessionSummary> rows;
  std::size_t answered = 0;
  std::vector<std::string> errors;
  collect_provider_summaries("codex", std::string("timeout"), rows, answered, errors);
  collect_provider_summaries("claude-code", Skipped{}, rows, answered, errors);
  auto failed = finalize_provider_summaries(true, answered, rows, errors);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Agent session repositories are unavailable: codex: timeout");
  collect_provider_summaries("claude-code", std::vector<SessionSummary>{summary_row(kClaude, "a", 1)}, rows, answered,
                             errors);
  EXPECT_EQ(finalize_provider_summaries(true, answered, rows, errors)->size(), 1u);
  EXPECT_TRUE(finalize_provider_summaries(false, 0, {}, {"x"})->empty());
}

TEST(ConversationHistory, KeepsTheLastMessagesWithStableIdsAndTimes) {
  HistorySnapshot history;
  history.complete = true;
  history.source = kivo_tovik_protocol::session_query::HistorySource::kLocalFile;
  for (int i = 0; i < 45; ++i) {
    Message m;
    m.id = i == 7 ? " " : "m" + std::to_string(i);
    m.role = i % 2 ? MessageRole::kAssistant : MessageRole::kUser;
    m.text = i == 8 ? " \n " : " text " + std::to_string(i);
    m.created_at = i == 5 ? 1'700'000'000 : i == 6 ? 1'700'000'000'000 : 0;
    history.messages.push_back(m);
  }
  auto conversation = project_history(kClaude, "s1", 40, history);
  EXPECT_FALSE(conversation.complete);
  EXPECT_EQ(conversation.source, "local_file");
  ASSERT_EQ(conversation.messages.size(), 39u);  // 40 kept, the blank one left out
  EXPECT_EQ(conversation.messages[0].id, "m5");
  EXPECT_EQ(conversation.messages[0].created_at_unix_ms, 1'700'000'000'000);
  EXPECT_EQ(conversation.messages[1].created_at_unix_ms, 1'700'000'000'000);
  EXPECT_EQ(conversation.messages[2].id, "history-7");
  EXPECT_EQ(conversation.messages[2].created_at_unix_ms, std::nullopt);
  EXPECT_EQ(conversation.messages[3].id, "m9");
  EXPECT_EQ(conversation.messages[2].content, "text 7");
  EXPECT_EQ(conversation.messages[2].role, "assistant");
  EXPECT_TRUE(project_history(kClaude, "s1", 45, history).complete);
}

class RecentTest : public testing::ListsTest {};

TEST_F(RecentTest, LoadsConversationsThroughTheFacade) {
  claude_transcript("-w-app", "s1",
                    R"({"type":"user","message":{"content":"hello"}})"
                    "\n"
                    R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi there"}]}})"
                    "\n");
  // A Claude history is read even with Claude Code disabled; the answer names the
  // session as the listing rows do, without the provider prefix.
  auto conversation = run(load(handle(), "Claude", " claude:s1 ", std::nullopt));
  ASSERT_TRUE(conversation) << conversation.error();
  EXPECT_EQ(conversation->provider, "claude-code");
  EXPECT_EQ(conversation->session_id, "s1");
  ASSERT_EQ(conversation->messages.size(), 2u);
  EXPECT_EQ(conversation->messages[1].content, "hi there");
  auto latest = run(load(handle(), "claude", "claude-code:s1", 0));
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->messages.size(), 1u);
  EXPECT_EQ(latest->session_id, "s1");

  EXPECT_EQ(run(load(handle(), "hermes", "x", std::nullopt)).error(), "Unsupported Agent provider: hermes");
  EXPECT_EQ(run(load(handle(), "codex", "  ", std::nullopt)).error(), "Agent session id is required");
  EXPECT_EQ(run(load(handle(), "codex", "codex:t1", std::nullopt)).error(), "Codex provider is disabled");
  enable("codex", true);
  EXPECT_EQ(run(load(handle(), "codex", "claude:t1", std::nullopt)).error(),
            "Agent session identity claude:t1 was not found");
}

TEST_F(RecentTest, RecentListFailsOnlyWhenEveryEnabledProviderFailed) {
  EXPECT_TRUE(run(list_recent(handle(), std::nullopt))->empty());  // nothing enabled
  enable("codex", true);
  codex->failing_starts = 1;
  auto failed = run(list_recent(handle(), std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Agent session repositories are unavailable: codex: session spawn failed: codex not found");

  claude_transcript("-w-app", "s1", R"({"type":"user","message":{"content":"hello"}})"
                                    "\n");
  enable("claude-code", true);
  codex->runtime->summaries = std::unexpected(TovikError(TovikError::Kind::kTimeout));
  auto rows = run(list_recent(handle(), std::nullopt));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].provider, "claude-code");
  EXPECT_EQ((*rows)[0].project_name, std::nullopt);  // a transcript without a cwd
}

}  // namespace
}  // namespace app_lib::agent_session_conversation::recent
