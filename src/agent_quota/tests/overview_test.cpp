// The quota overview over scripted surfaces, the real Claude probe reading a
// status-line cache in a temporary home and a fake Codex probe: entries from
// snapshots, the reasons in their order, the carry-over of a last good entry (once),
// the 300 s cache on a manual clock, invalidation during a build and the overlay.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "../../tests/app_fixture.h"
#include "../../tests/fake_codex_integration.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_quota/overview.h"
#include "app_lib/agent_runtime/facade.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"

namespace app_lib::agent_quota {
namespace {

using namespace std::chrono_literals;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;
using kivo_tovik_protocol::quota::QuotaCredits;
using kivo_tovik_protocol::quota::QuotaUnavailableReason;
using kivo_tovik_protocol::quota::QuotaWindowKind;
using testing::surface_with;
using Reason = AgentQuotaUnavailableReason;

const AgentProvider kClaude(AgentProvider::Kind::kClaudeCode);
const AgentProvider kCodex(AgentProvider::Kind::kCodex);

QuotaSnapshot codex_snapshot(int windows, bool credits) {
  QuotaSnapshot s;
  s.provider = kCodex;
  s.source.kind = kivo_tovik_protocol::quota::QuotaSource::Kind::kLocalCli;
  for (int i = 0; i < windows; ++i) {
    s.windows.push_back(QuotaWindow::make("w" + std::to_string(i), "Window", QuotaWindowKind{}).with_used_percent(40));
  }
  if (credits) s.credits = QuotaCredits{12.5, "12.50", true, false, 2};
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

TEST(QuotaEntries, FromSnapshots) {
  EXPECT_EQ(provider_from_snapshot("codex", codex_snapshot(2, false)).status, AgentQuotaStatus::kReady);
  EXPECT_EQ(provider_from_snapshot("codex", codex_snapshot(0, false)).status, AgentQuotaStatus::kEmpty);
  auto credits_only = provider_from_snapshot("codex", codex_snapshot(0, true));
  EXPECT_EQ(credits_only.status, AgentQuotaStatus::kReady);
  EXPECT_EQ(base::json::encode(credits_only),
            R"({"provider":"codex","displayName":"Codex","enabled":true,"status":"ready","unavailableReason":null,)"
            R"("message":null,"source":"local_cli","updatedAtUnixSeconds":null,"identity":null,)"
            R"("credits":{"remaining":12.5,"balance":"12.50","hasCredits":true,"unlimited":false,)"
            R"("rateLimitResetsAvailable":2},"windows":[]})");
  auto window = QuotaWindow::make("m", "Model", QuotaWindowKind{QuotaWindowKind::Kind::kOther, "opus-only"});
  EXPECT_EQ(window_from_snapshot(window).kind, "opus-only");
  EXPECT_EQ(provider_unavailable("hermes", true, AgentQuotaStatus::kUnavailable, Reason::kProbeFailed, "x").display_name,
            "Agent");
}

TEST(QuotaMerge, CarriesALastGoodEntryOverOneFailureOnly) {
  auto ready = provider_from_snapshot("codex", codex_snapshot(1, false));
  auto failed = provider_unavailable("codex", true, AgentQuotaStatus::kUnavailable, Reason::kProbeFailed, "probe");
  auto missing = provider_unavailable("claude-code", true, AgentQuotaStatus::kUnavailable, Reason::kSnapshotMissing,
                                      std::nullopt);
  const AgentQuotaOverview previous{{ready, missing}};
  auto [merged, restored] = merge_unavailable_providers(previous, {}, true, AgentQuotaOverview{{failed, missing}});
  EXPECT_EQ(restored, std::vector<std::string>{"codex"});
  EXPECT_EQ(merged.providers[0].status, AgentQuotaStatus::kReady);
  EXPECT_EQ(merged.providers[0].message, "probe");  // the fresh entry's message
  EXPECT_EQ(merged.providers[1], missing);          // only probe failures are candidates
  // Carried last time: not again. Not recent, or no previous: nothing carried.
  EXPECT_EQ(merge_unavailable_providers(previous, {"codex"}, true, AgentQuotaOverview{{failed}}).first.providers[0],
            failed);
  EXPECT_TRUE(merge_unavailable_providers(previous, {}, false, AgentQuotaOverview{{failed}}).second.empty());
  EXPECT_TRUE(merge_unavailable_providers(std::nullopt, {}, true, AgentQuotaOverview{{failed}}).second.empty());
}

class QuotaTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    agent_runtime::AgentRuntimeConfig config;
    config.providers = {claude_surfaces, codex->surfaces};
    config.home = home.dir;
    config.codex = codex;
    config.env = base::map_env({});
    handle().manage(std::make_shared<agent_runtime::AgentRuntimeFacade>(app->runtime(), config));
    handle().manage(cache);
    claude_surfaces->set({surface_with(kClaude, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota})});
    codex->surfaces->set({surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota})});
    codex->quota = codex_snapshot(2, false);
  }
  void enable(const std::string& provider, bool on) {
    auto config = agent_integrations::load_config(handle());
    for (auto& s : config.surfaces) {
      if (s.provider == provider && s.surface == "cli") s.enabled = on;
    }
    ASSERT_TRUE(agent_integrations::save_config(handle(), config));
  }
  AgentQuotaOverview overview(bool force = false) {
    return app->runtime().block_on(get_agent_quota_overview(handle(), force));
  }
  AgentQuotaProvider entry(const std::string& key, bool force = false) {
    return app->runtime().block_on(load_provider_quota(handle(), key, force));
  }
  // The status line's quota file, written `age` ago on the test's clock.
  void status_line_cache(std::chrono::seconds age = std::chrono::seconds(0)) {
    const auto path = home.dir / ".kivo-hooks/claude-statusline-quota.json";
    std::filesystem::create_directories(path.parent_path());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch());
    std::ofstream(path) << R"({"provider":"claude","source":"status_line","updated_at_unix_seconds":)"
                        << (now - age).count() << R"(,"windows":[{"id":"5h","title":"5h",)"
                        << R"("kind":"session","used_percent":10}]})";
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<AgentQuotaCache> cache = new_agent_quota_cache_state(clock);
  std::shared_ptr<testing::ScriptedSurfaces> claude_surfaces = std::make_shared<testing::ScriptedSurfaces>(kClaude);
  std::shared_ptr<testing::FakeCodexIntegration> codex = std::make_shared<testing::FakeCodexIntegration>();
};

TEST_F(QuotaTest, UnavailableReasonsInTheirOrder) {
  auto disabled = entry("codex");
  EXPECT_EQ(disabled.status, AgentQuotaStatus::kDisabled);
  EXPECT_EQ(disabled.message, "Agent provider is disabled");
  EXPECT_EQ(codex->surfaces->calls.load(), 0);

  enable("codex", true);
  enable("claude-code", true);
  EXPECT_EQ(entry("hermes").status, AgentQuotaStatus::kDisabled);  // never enabled: disabled comes first
  EXPECT_EQ(entry("codex").status, AgentQuotaStatus::kReady);

  codex->quota = std::unexpected(TovikError::quota_unavailable(QuotaUnavailableReason{}));
  EXPECT_EQ(entry("codex").unavailable_reason, Reason::kUnsupportedAuthentication);
  codex->quota = std::unexpected(TovikError(TovikError::Kind::kTimeout));
  EXPECT_EQ(entry("codex").unavailable_reason, Reason::kProbeFailed);

  // Claude without a status-line cache: the real probe fails, the file is missing.
  EXPECT_EQ(entry("claude-code").unavailable_reason, Reason::kSnapshotMissing);
  status_line_cache();
  EXPECT_EQ(entry("claude-code").status, AgentQuotaStatus::kReady);

  codex->surfaces->set({surface_with(kCodex, SurfaceKnown::kCli, {})});
  EXPECT_EQ(entry("codex", true).unavailable_reason, Reason::kNotInstalled);
  codex->surfaces->fail(TovikError(TovikError::Kind::kIo, "boom"));
  auto failed = entry("codex", true);
  EXPECT_EQ(failed.unavailable_reason, Reason::kProbeFailed);
  EXPECT_EQ(failed.message, std::nullopt);
}

// A page asks for the quota again and again: a failure that repeats is logged once, a
// different one again, the recovery once.
TEST_F(QuotaTest, ARepeatedFailureIsLoggedOnceAgainWhenItChangesAndOnceWhenItRecovers) {
  enable("codex", true);
  const auto surfaces = std::vector{surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota})};
  struct Step {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> logged;  // over 5 asks
  };
  const std::vector<Step> steps = {
      {"the probe times out", [&] { codex->quota = std::unexpected(TovikError(TovikError::Kind::kTimeout)); },
       {"[AgentQuota] provider=codex unavailable reason=probe_failed"}},
      {"the probe fails another way", [&] { codex->quota = std::unexpected(TovikError(TovikError::Kind::kIo, "x")); },
       {}},
      {"discovery fails", [&] { codex->surfaces->fail(TovikError(TovikError::Kind::kIo, "boom")); },
       {"[AgentQuota] provider=codex unavailable reason=discovery_failed"}},
      {"it works again",
       [&] {
         codex->surfaces->set(surfaces);
         codex->quota = codex_snapshot(1, false);
       },
       {"[AgentQuota] provider=codex quota probe works again"}},
      {"it fails after the recovery", [&] { codex->quota = std::unexpected(TovikError(TovikError::Kind::kTimeout)); },
       {"[AgentQuota] provider=codex unavailable reason=probe_failed"}},
  };
  base::log::testing::CaptureSink logs;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.arrange();
    logs.clear();
    for (int ask = 0; ask < 5; ++ask) (void)entry("codex", true);
    std::vector<std::string> logged;
    for (const auto& line : logs.lines()) {
      if (line.message.starts_with("[AgentQuota] provider=codex") && line.level <= base::log::Level::info) {
        logged.push_back(line.message);
      }
    }
    EXPECT_EQ(logged, step.logged);
  }
}

TEST_F(QuotaTest, CachedForThreeHundredSecondsAndOverlaidWithTheCurrentSwitches) {
  enable("codex", true);
  EXPECT_EQ(overview().providers[0].status, AgentQuotaStatus::kReady);
  clock->advance(299s);
  EXPECT_EQ(overview().providers[0].status, AgentQuotaStatus::kReady);
  EXPECT_EQ(codex->quota_fetches.load(), 1);
  // Switched off since: the cached ready entry shows disabled.
  enable("codex", false);
  EXPECT_EQ(overview().providers[0].status, AgentQuotaStatus::kDisabled);
  enable("codex", true);
  clock->advance(1s);
  (void)overview();
  EXPECT_EQ(codex->quota_fetches.load(), 2);
  clock->advance(1s);
  (void)overview(true);
  EXPECT_EQ(codex->quota_fetches.load(), 3);
}

TEST_F(QuotaTest, AFailureRightAfterAReadyBuildShowsTheLastGoodEntryOnce) {
  enable("codex", true);
  (void)overview();
  codex->quota = std::unexpected(TovikError(TovikError::Kind::kTimeout));
  clock->advance(1s);
  auto carried = overview(true).providers[0];
  EXPECT_EQ(carried.status, AgentQuotaStatus::kReady);
  EXPECT_EQ(carried.message, std::nullopt);
  clock->advance(1s);
  EXPECT_EQ(overview(true).providers[0].unavailable_reason, Reason::kProbeFailed);
}

TEST_F(QuotaTest, AnInvalidationDuringABuildKeepsItsResultOutOfTheCache) {
  enable("codex", true);
  codex->quota_clock = clock.get();
  auto build = app->runtime().spawn(get_agent_quota_overview(handle(), false));
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));  // the probe is under way
  app->runtime().block_on(invalidate_agent_quota_cache(handle()));
  clock->advance(1s);
  auto built = build.blocking_join();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->providers[0].status, AgentQuotaStatus::kReady);  // returned to its caller
  codex->quota_clock = nullptr;
  (void)overview();
  EXPECT_EQ(codex->quota_fetches.load(), 2);  // but not stored
}

// The status line's quota says how old it is, and is no longer shown once the refresh
// interval has passed without the status line writing it again.
TEST_F(QuotaTest, AStatusLineQuotaShowsItsAgeAndIsDroppedPastTheRefreshInterval) {
  enable("claude-code", true);
  const struct {
    std::chrono::seconds age;
    AgentQuotaStatus status;
    std::optional<std::string> message;
  } cases[] = {
      {0s, AgentQuotaStatus::kReady, "Updated 0 s ago"},
      {299s, AgentQuotaStatus::kReady, "Updated 4 min ago"},
      {300s, AgentQuotaStatus::kReady, "Updated 5 min ago"},
      {301s, AgentQuotaStatus::kUnavailable,
       "Claude Code's status-line quota is 5 min old, past the 5 min refresh interval; it shows again once Claude "
       "Code's status line runs"},
      {3 * 86400s, AgentQuotaStatus::kUnavailable,
       "Claude Code's status-line quota is 3 d old, past the 5 min refresh interval; it shows again once Claude "
       "Code's status line runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    status_line_cache(c.age);
    const auto claude = entry("claude-code", true);
    EXPECT_EQ(claude.status, c.status);
    EXPECT_EQ(claude.message, c.message);
    if (c.status == AgentQuotaStatus::kUnavailable) {
      EXPECT_EQ(claude.unavailable_reason, Reason::kProbeFailed);
      EXPECT_TRUE(claude.windows.empty());
    }
  }
  // Written once and never again: shown while fresh, gone once the interval has passed.
  status_line_cache();
  EXPECT_EQ(overview().providers[1].status, AgentQuotaStatus::kReady);
  clock->advance(301s);
  EXPECT_EQ(overview().providers[1].status, AgentQuotaStatus::kUnavailable);
}

TEST_F(QuotaTest, ASnapshotAppearingClearsACachedSnapshotMissing) {
  enable("claude-code", true);
  EXPECT_EQ(overview().providers[1].unavailable_reason, Reason::kSnapshotMissing);
  EXPECT_EQ(overview().providers[1].unavailable_reason, Reason::kSnapshotMissing);  // cached
  status_line_cache();
  EXPECT_EQ(overview().providers[1].status, AgentQuotaStatus::kReady);
}

}  // namespace
}  // namespace app_lib::agent_quota
