// The companion's live session list: id normalisation, the record ids asked for, the
// projection with records and details, its order, and the provider listing cache.
#include "app_lib/pet_activity/active_sessions.h"

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "../../tests/fake_codex_integration.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_setup/runtime_module.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"

namespace app_lib::pet_activity {
namespace {

using kivo_tovik_protocol::SessionPhase;
using Kind = AgentProvider::Kind;

SessionSnapshot snapshot(Kind kind, std::string id, SessionPhase phase = SessionPhase::kProcessing) {
  SessionSnapshot s;
  s.provider = AgentProvider(kind);
  s.session_id = std::move(id);
  s.phase = phase;
  return s;
}

SessionRecord record(Kind kind, std::string id, std::string last_active) {
  SessionRecord r;
  r.provider = AgentProvider(kind);
  r.id = std::move(id);
  r.last_active = std::move(last_active);
  return r;
}

TEST(ActiveSessions, SessionIdsNormaliseWithinTheirOwnProviderOnly) {
  struct Case {
    const char* provider;
    const char* id;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"codex", " codex:abc ", "abc"},      {"codex", "claude:abc", std::nullopt},
      {"codex", "claude-code:x", std::nullopt}, {"claude-code", "claude-code:xyz", "xyz"},
      {"claude-code", "claude:xyz", "xyz"}, {"claude-code", "codex:xyz", std::nullopt},
      {"codex", "codex:", std::nullopt},    {"codex", "  ", std::nullopt},
      {"hermes", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.id);
    EXPECT_EQ(normalized_session_id(c.provider, c.id), c.expected);
  }
}

TEST(ActiveSessions, RecordIdsCoverEverySpellingOnceAndSkipWhatIsNotListed) {
  const std::vector<SessionSnapshot> snapshots = {
      snapshot(Kind::kCodex, "codex:abc"), snapshot(Kind::kCodex, "abc"), snapshot(Kind::kClaudeCode, "xyz"),
      snapshot(Kind::kCodex, "claude:nope"), snapshot(Kind::kCodex, "gone", SessionPhase::kEnded),
      snapshot(Kind::kHermes, "h"),
  };
  EXPECT_EQ(active_session_record_ids(snapshots),
            (std::vector<std::string>{"abc", "claude-code:xyz", "claude:xyz", "codex:abc", "xyz"}));
}

TEST(ActiveSessions, TheProjectionTakesRecordsThenDetailsThenTheTerminal) {
  auto codex = snapshot(Kind::kCodex, " codex:abc ");
  codex.terminal_context = kivo_tovik_protocol::TerminalContext{};
  codex.terminal_context->current_directory = "/work/proj/";
  codex.terminal_context->process_id = 77;
  auto claude = snapshot(Kind::kClaudeCode, "xyz");
  auto stray = snapshot(Kind::kCodex, "claude:other");  // listed, matched by nothing

  auto newest = record(Kind::kClaudeCode, "claude:xyz", "2026-01-02T00:00:00Z");
  newest.project_name = "  ";
  newest.working_dir = "/home/me/app";
  newest.model = "opus";
  newest.local_process_id = 5;
  auto older = record(Kind::kClaudeCode, "xyz", "2026-01-01T00:00:00Z");
  older.project_name = "older";

  ActiveSessionDetail detail;
  detail.session_id = "claude-code:xyz";
  detail.provider = AgentProvider(Kind::kClaudeCode);
  detail.client_kind = kivo_tovik_protocol::session_query::SessionClientKind(kivo_tovik_protocol::session_query::ClientKnown::kDesktop);
  detail.model = " sonnet ";
  detail.local_process_id = 9;

  auto sessions = project_active_sessions_with_details({codex, claude, stray}, {newest, older}, {detail});
  ASSERT_EQ(sessions.size(), 3u);
  // Newest record first; the unmatched ones (empty lastActive) after, by provider then id.
  EXPECT_EQ(sessions[0].session_id, "xyz");
  EXPECT_EQ(sessions[0].last_active, "2026-01-02T00:00:00Z");
  EXPECT_EQ(sessions[0].working_dir, "/home/me/app");
  EXPECT_EQ(sessions[0].project_name, "app");  // the blank name falls back to the folder
  EXPECT_EQ(sessions[0].model, "sonnet");      // the detail before the record
  EXPECT_EQ(sessions[0].local_process_id, 9u);
  EXPECT_EQ(sessions[0].client_kind, CompanionSessionClientKind::desktop);

  EXPECT_EQ(sessions[1].session_id, "claude:other");
  EXPECT_EQ(sessions[1].last_active, "");
  EXPECT_EQ(sessions[2].session_id, "codex:abc");
  EXPECT_EQ(sessions[2].working_dir, "/work/proj/");
  EXPECT_EQ(sessions[2].project_name, "proj");
  EXPECT_EQ(sessions[2].local_process_id, 77u);
  EXPECT_EQ(sessions[2].client_kind, CompanionSessionClientKind::unknown);
  EXPECT_EQ(base::json::encode(sessions[1]),
            R"({"provider":"codex","sessionId":"claude:other","status":"active","lastActive":"","clientKind":"unknown"})");
}

TEST(ActiveSessions, EqualTimesSortByProviderThenSessionId) {
  auto sessions = project_active_sessions_with_details(
      {snapshot(Kind::kCodex, "b"), snapshot(Kind::kCodex, "a"), snapshot(Kind::kClaudeCode, "z")},
      {record(Kind::kCodex, "a", "t"), record(Kind::kCodex, "b", "t"), record(Kind::kClaudeCode, "z", "t")}, {});
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].provider, "claude-code");
  EXPECT_EQ(sessions[1].session_id, "a");
  EXPECT_EQ(sessions[2].session_id, "b");
}

TEST(ActiveSessions, ProjectNamesComeFromTheLastPathComponent) {
  EXPECT_EQ(project_name_from_path("/work/proj/"), "proj");
  EXPECT_EQ(project_name_from_path("/work/ proj "), "proj");
  EXPECT_EQ(project_name_from_path("/"), std::nullopt);
  EXPECT_EQ(project_name_from_path("/work/.."), std::nullopt);
  EXPECT_EQ(project_name_from_path("/work/\xff"), std::nullopt);
}

class ProviderListingCache : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    codex_->failing_starts = 1000;  // no app server ever starts
    AppOptions options;
    options.modules.emplace_back([codex = codex_](const AppHandle& h) {
      h.manage<codex_runtime::CodexIntegration>(codex);
    });
    agent_runtime::register_agent_runtime_module(options);
    start(std::move(options));
  }

  std::shared_ptr<app_lib::testing::FakeCodexIntegration> codex_ =
      std::make_shared<app_lib::testing::FakeCodexIntegration>();
};

TEST_F(ProviderListingCache, AFailedCodexListingIsCachedForFiveSeconds) {
  auto config = agent_integrations::load_config(handle());
  for (auto& surface : config.surfaces) {
    if (surface.provider == "codex") surface.enabled = true;
  }
  ASSERT_TRUE(agent_integrations::save_config(handle(), config));
  if (!agent_integrations::is_provider_enabled(handle(), "codex")) GTEST_SKIP() << "codex cannot be enabled here";
  base::log::testing::CaptureSink logs;
  for (int i = 0; i < 2; ++i) {
    auto summaries = handle().runtime().block_on(
        load_provider_summaries(handle(), {AgentProvider(Kind::kCodex), AgentProvider(Kind::kClaudeCode)}));
    EXPECT_TRUE(summaries.empty());
  }
  int warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("[AgentSessions] Codex App Server list failed: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(codex_->starts.load(), 1);
}

}  // namespace
}  // namespace app_lib::pet_activity
