// The unified list: the merge of summaries and active sessions (filters, matches,
// sort and cap) and the 15 s summary cache on a manual clock (one load per window, a
// stale answer with one background refresh, forced loads, the last good entry kept).
#include <gtest/gtest.h>

#include <thread>

#include "app_lib/agent_session_conversation/unified.h"
#include "base/log/testing/capture_sink.h"
#include "lists_fixture.h"

namespace app_lib::agent_session_conversation::unified {
namespace {

using namespace std::chrono_literals;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::session_query::ClientKnown;
using testing::summary_row;

const AgentProvider kClaude(AgentProvider::Kind::kClaudeCode);
const AgentProvider kCodex(AgentProvider::Kind::kCodex);

CompanionActiveSession active(std::string provider, std::string id, std::string last_active) {
  CompanionActiveSession s;
  s.provider = std::move(provider);
  s.session_id = std::move(id);
  s.last_active = std::move(last_active);
  s.client_kind = "cli";
  return s;
}

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(UnifiedProjection, MergesActiveSessionsIntoEnabledSummaries) {
  auto managed = summary_row(kCodex, "m1", 50, ClientKnown::kManaged);
  auto matched = summary_row(kCodex, "m2", 40, ClientKnown::kUnknown);
  matched.working_dir = "/w/summary";
  auto claude = summary_row(kClaude, "c1", 60);
  auto first = active("codex", "codex:m2", "100");
  first.working_dir = "/w/hook";
  first.project_name = "hook";
  first.local_process_id = 42;
  auto rows = project_unified_sessions({active("codex", "m2", "1"), first, active("opencode", "o1", "5")},
                                       {managed, matched, claude}, true, false);
  // m1 (managed, unmatched) and c1 (Claude disabled) are left out; the later of two
  // active sessions under one key wins; an unknown provider's session stays active-only.
  ASSERT_EQ(rows.size(), 1u + 0u + 0u + 0u + 0u);
  EXPECT_EQ(rows[0].session_id, "codex:m2");
  EXPECT_TRUE(rows[0].active);
  EXPECT_EQ(rows[0].client_kind, "cli");  // "unknown" takes the active session's
  EXPECT_EQ(rows[0].working_dir, "/w/hook");
  EXPECT_EQ(rows[0].local_process_id, 42u);
  EXPECT_EQ(rows[0].last_active, "100");
  EXPECT_EQ(rows[0].updated_at_unix_seconds, 40);
}

TEST(UnifiedProjection, ActiveOnlyRowsSortFirstAndTheListStopsAtTwenty) {
  std::vector<SessionSummary> summaries;
  for (int i = 0; i < 22; ++i) summaries.push_back(summary_row(kClaude, "c" + std::to_string(i), 1000 + i));
  summaries.push_back(summary_row(kClaude, "untimed", std::nullopt, ClientKnown::kDesktop));
  auto rows = project_unified_sessions({active("codex", "live", "9"), active("codex", "older", "10")}, summaries,
                                       false, true);
  ASSERT_EQ(rows.size(), kUnifiedLimit);
  // Codex is disabled: its live sessions are still listed, as hook rows.
  EXPECT_EQ(rows[0].session_id, "live");  // lastActive compared byte-wise: "9" > "10"
  EXPECT_EQ(rows[0].source, "hook");
  EXPECT_EQ(rows[0].phase, "active");
  EXPECT_EQ(rows[0].health, "ok");
  EXPECT_EQ(rows[1].session_id, "older");
  EXPECT_EQ(rows[2].session_id, "c21");
  EXPECT_EQ(rows[19].session_id, "c4");
  EXPECT_EQ(base::json::encode(rows[0]),
            R"({"provider":"codex","source":"hook","sessionId":"live","title":null,"projectName":null,)"
            R"("workingDir":null,"updatedAtUnixSeconds":null,"phase":"active","health":"ok","preview":null,)"
            R"("model":null,"clientKind":"cli","active":true,"lastActive":"9","localProcessId":null})");
}

class SummaryCacheTest : public testing::ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    enable("codex", true);
    codex->runtime->summaries = std::vector<SessionSummary>{summary_row(kCodex, "t1", 1)};
  }
  int loads() const { return codex->runtime->listings.load(); }
  std::size_t rows(bool force = false) {
    auto got = run(provider_summaries(handle(), force));
    EXPECT_TRUE(got) << got.error();
    return got ? got->size() : 0;
  }
};

TEST_F(SummaryCacheTest, FreshForFifteenSecondsThenStaleWithOneBackgroundRefresh) {
  EXPECT_EQ(rows(), 1u);
  clock->advance(14s);
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(loads(), 1);

  codex->runtime->summaries = std::vector<SessionSummary>{summary_row(kCodex, "t1", 1), summary_row(kCodex, "t2", 2)};
  clock->advance(2s);
  {
    // While a refresh holds the lock, a stale read starts no other.
    auto busy = cache->refresh_lock.try_lock();
    ASSERT_TRUE(busy);
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(loads(), 1);
  }
  EXPECT_EQ(rows(), 1u);  // stale answered at once; the refresh runs behind it
  ASSERT_TRUE(eventually([&] { return loads() == 2 && cache->refresh_lock.try_lock().has_value(); }));
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(loads(), 2);
}

// Every stale read starts a background refresh: one that keeps failing the same way is
// logged once, a different failure again, the recovery once.
TEST_F(SummaryCacheTest, ARepeatedBackgroundRefreshFailureIsLoggedOnce) {
  EXPECT_EQ(rows(), 1u);
  base::log::testing::CaptureSink logs;
  auto refresh = [&] {
    const int before = loads();
    clock->advance(16s);
    EXPECT_EQ(rows(), 1u);
    ASSERT_TRUE(eventually([&] { return loads() == before + 1 && cache->refresh_lock.try_lock().has_value(); }));
  };
  auto logged = [&] {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.message.starts_with("[AgentSessions] Background Provider snapshot refresh")) out.push_back(line.message);
    }
    logs.clear();
    return out;
  };
  const std::vector<std::string> nothing;
  codex->runtime->summaries = std::unexpected(TovikError(TovikError::Kind::kTimeout));
  for (int tick = 0; tick < 4; ++tick) refresh();
  EXPECT_EQ(logged(), std::vector<std::string>{"[AgentSessions] Background Provider snapshot refresh failed: Agent "
                                               "session repositories are unavailable: codex: timeout"});
  codex->runtime->summaries = std::unexpected(TovikError(TovikError::Kind::kIo, "disk"));
  refresh();
  refresh();
  EXPECT_EQ(logged().size(), 1u) << "a different failure is logged again";
  codex->runtime->summaries = std::vector<SessionSummary>{summary_row(kCodex, "t1", 1)};
  refresh();
  refresh();
  EXPECT_EQ(logged(), std::vector<std::string>{"[AgentSessions] Background Provider snapshot refresh works again"});
  EXPECT_EQ(logged(), nothing);
}

TEST_F(SummaryCacheTest, ForcedLoadsAndTheLastGoodEntry) {
  EXPECT_EQ(rows(), 1u);
  clock->advance(1s);
  EXPECT_EQ(rows(true), 1u);
  EXPECT_EQ(loads(), 2);  // forced: loaded although fresh
  codex->runtime->summaries = std::unexpected(TovikError(TovikError::Kind::kTimeout));
  EXPECT_EQ(rows(true), 1u);  // the load failed: the cached rows
  clock->advance(1h);
  EXPECT_EQ(rows(true), 1u);
}

TEST_F(SummaryCacheTest, NothingCachedAndAFailedLoadFailsAndTheListShowsActiveRowsOnly) {
  codex->runtime->summaries = std::unexpected(TovikError(TovikError::Kind::kTimeout));
  auto failed = run(provider_summaries(handle(), false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Agent session repositories are unavailable: codex: timeout");
  EXPECT_TRUE(run(list_unified(handle(), false)).empty());
}

}  // namespace
}  // namespace app_lib::agent_session_conversation::unified
