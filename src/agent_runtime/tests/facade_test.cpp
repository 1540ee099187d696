// The facade over scripted surface providers, a Claude fixture home and a fake Codex
// integration: the 30 s discovery cache on a manual clock, status records, identity
// resolution, capability checks read against the saved switches, sessions and
// histories, the quota cache file test, and the Claude hooks written into the home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "../../tests/app_fixture.h"
#include "../../tests/fake_codex_integration.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/codex_runtime/manager.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_claude/repository.h"

namespace app_lib::agent_runtime {
namespace {

using namespace std::chrono_literals;
using kivo_tovik_protocol::agent_surface::AgentTargetDescriptor;
using kivo_tovik_protocol::agent_surface::AliasKnown;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;
using kivo_tovik_protocol::agent_surface::ProvenanceKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;
using testing::surface_with;
namespace fs = std::filesystem;

const AgentProvider kClaude(AgentProvider::Kind::kClaudeCode);
const AgentProvider kCodex(AgentProvider::Kind::kCodex);

void spit(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void enable_surface(const AppHandle& app, const std::string& provider, const std::string& surface, bool on) {
  auto config = agent_integrations::load_config(app);
  for (auto& s : config.surfaces) {
    if (s.provider == provider && s.surface == surface) s.enabled = on;
  }
  ASSERT_TRUE(agent_integrations::save_config(app, config));
}

class FacadeTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    AgentRuntimeConfig config;
    config.providers = {claude_surfaces, codex->surfaces};
    config.home = home.dir;
    config.bridge_dir = home.dir / "bin";
    config.codex = codex;
    config.env = base::map_env({});
    config.clock = clock;
    facade = std::make_shared<AgentRuntimeFacade>(app->runtime(), config);
    handle().manage(facade);
    handle().manage(codex_runtime::new_codex_runtime_state(codex));
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<testing::ScriptedSurfaces> claude_surfaces = std::make_shared<testing::ScriptedSurfaces>(kClaude);
  std::shared_ptr<testing::FakeCodexIntegration> codex = std::make_shared<testing::FakeCodexIntegration>();
  std::shared_ptr<AgentRuntimeFacade> facade;
};

TEST_F(FacadeTest, DiscoveryIsFreshForUnderThirtySecondsAndKeptOverAFailure) {
  claude_surfaces->set({surface_with(kClaude, SurfaceKnown::kCli, {})});
  auto calls = [&] { return claude_surfaces->calls.load(); };
  ASSERT_TRUE(run(facade->discover(false)));
  clock->advance(10s);
  ASSERT_TRUE(run(facade->discover(false)));
  EXPECT_EQ(calls(), 1);
  clock->advance(19999ms);  // 29.999 s: fresh
  ASSERT_TRUE(run(facade->discover(false)));
  EXPECT_EQ(calls(), 1);
  clock->advance(1ms);  // 30.0 s: stale
  ASSERT_TRUE(run(facade->discover(false)));
  EXPECT_EQ(calls(), 2);

  // Forced runs the providers and refills the cache.
  codex->surfaces->set({surface_with(kCodex, SurfaceKnown::kDesktop, {})});
  auto forced = run(facade->discover(true));
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->size(), 2u);
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ(run(facade->discover(false))->size(), 2u);
  EXPECT_EQ(calls(), 3);

  // A failing provider fails the discovery; the fresh cache still answers.
  codex->surfaces->fail(TovikError(TovikError::Kind::kIo, "probe"));
  auto failed = run(facade->discover(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "io error: probe");
  EXPECT_EQ(run(facade->discover(false))->size(), 2u);

  run(facade->invalidate_discovery());
  EXPECT_FALSE(run(facade->discover(false)));  // ran afresh, and failed
  EXPECT_EQ(calls(), 5);
}

TEST(SurfaceStatus, OnlyTheFirstTargetCountsAndAbsentValuesAreNull) {
  auto bare = surface_with(kClaude, SurfaceKnown::kCli, {});
  auto status = surface_status(bare);
  EXPECT_EQ(base::json::encode(status),
            R"({"provider":"claude-code","surface":"cli","displayName":"claude cli","installed":true,"enabled":false,)"
            R"("targetId":null,"version":null,"provenance":null,"capabilities":[]})");

  auto rich = surface_with(AgentProvider::custom("kiro"), SurfaceKnown::kDesktop, {CapabilityKnown::kQueryQuota});
  rich.display_name = "Kiro";
  for (const char* id : {"t1", "t2", "t3"}) {
    AgentTargetDescriptor target;
    target.id.value = id;
    target.version = std::string("v-") + id;
    target.provenance = ProvenanceKnown::kKnownLocation;
    rich.targets.push_back(target);
  }
  auto& entry = rich.capabilities.emplace_back();
  entry.kind = CapabilityKnown::kAppServer;
  entry.unavailable_reason = kivo_tovik_protocol::agent_surface::UnavailableKnown::kNotInstalled;
  entry.affected_surfaces = {SurfaceKnown::kCli, kivo_tovik_protocol::agent_surface::AgentSurfaceKind::custom("web")};
  entry.preferred_target = kivo_tovik_protocol::agent_surface::AgentTargetId{"t2"};
  EXPECT_EQ(base::json::encode(surface_status(rich)),
            R"({"provider":"unknown","surface":"desktop","displayName":"Kiro","installed":true,"enabled":false,)"
            R"("targetId":"t1","version":"v-t1","provenance":"known_location","capabilities":[)"
            R"({"capability":"query_quota","available":true,"preferredTargetId":null,"unavailableReason":null,"affectedSurfaces":[]},)"
            R"({"capability":"app_server","available":false,"preferredTargetId":"t2","unavailableReason":"not_installed","affectedSurfaces":["cli","web"]}]})");
}

TEST(ResolveSessionId, MatchesIdsAndTheFirstThreeAliasKinds) {
  auto summary = [](std::string id, std::vector<kivo_tovik_protocol::agent_surface::SessionIdentityAlias> aliases) {
    SessionSummary s;
    s.key.session_id = std::move(id);
    s.identity_aliases = std::move(aliases);
    return s;
  };
  const std::vector<SessionSummary> rows = {
      summary("b", {{"thread-1", AliasKnown::kThreadId}}),
      summary("b", {}),
      summary("a", {{"pid-9", AliasKnown::kProcessId}, {"custom-1", SessionIdentityAliasKind::custom("x")}}),
      summary("c", {{"shared", AliasKnown::kTranscriptPath}}),
      summary("d", {{"shared", AliasKnown::kConversationId}}),
  };
  const auto kinds = codex_identity_alias_kinds();
  EXPECT_EQ(resolve_session_id(rows, "b", kinds), "b");
  EXPECT_EQ(resolve_session_id(rows, "thread-1", kinds), "b");
  EXPECT_EQ(resolve_session_id(rows, "pid-9", kinds).error(), "Agent session identity pid-9 was not found");
  EXPECT_EQ(resolve_session_id(rows, "custom-1", kinds).error(), "Agent session identity custom-1 was not found");
  EXPECT_EQ(resolve_session_id(rows, "shared", kinds).error(), "Agent session identity shared is ambiguous");
}

TEST_F(FacadeTest, CapabilityChecksReadTheSwitchesAfreshOverTheCachedDiscovery) {
  codex->surfaces->set({surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota}),
                        surface_with(kCodex, SurfaceKnown::kDesktop, {CapabilityKnown::kAppServer})});
  auto app_server = [&] {
    return run(facade->enabled_capability_available(handle(), kCodex, CapabilityKnown::kAppServer, false));
  };
  EXPECT_EQ(app_server(), false);
  enable_surface(handle(), "codex", "cli", true);
  EXPECT_EQ(app_server(), false);  // the CLI does not offer it
  enable_surface(handle(), "codex", "desktop", true);
  EXPECT_EQ(app_server(), true);
  EXPECT_EQ(codex->surfaces->calls.load(), 1);
  EXPECT_EQ(run(facade->enabled_capability_available(handle(), kClaude, CapabilityKnown::kAppServer, false)), false);
}

TEST_F(FacadeTest, SessionsAndHistoriesPerProvider) {
  spit(home.dir / ".claude/projects/-w-app/s1.jsonl",
       R"({"type":"user","uuid":"u1","message":{"content":"first prompt"}})"
       "\n"
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"answer"}]}})"
       "\n");
  auto claude = run(facade->list_sessions(handle(), kClaude, false));
  ASSERT_TRUE(claude) << claude.error();
  ASSERT_EQ(claude->size(), 1u);
  EXPECT_EQ((*claude)[0].key.session_id, "s1");
  auto history = run(facade->history(handle(), kClaude, "s1"));
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->messages.size(), 2u);
  EXPECT_EQ(run(facade->history(handle(), kClaude, "nope")).error(), "Agent session identity nope was not found");

  // Codex goes through the managed runtime, which the first listing starts.
  SessionSummary row;
  row.key.session_id = "th-1";
  row.identity_aliases = {{"conv-1", AliasKnown::kConversationId}};
  codex->runtime->summaries = std::vector<SessionSummary>{row};
  auto codex_rows = run(facade->list_sessions(handle(), kCodex, true));
  ASSERT_TRUE(codex_rows);
  EXPECT_EQ(codex_rows->size(), 1u);
  EXPECT_EQ(codex->starts.load(), 1);
  ASSERT_TRUE(run(facade->history(handle(), kCodex, "conv-1")));
  EXPECT_EQ(codex->runtime->history_reads, std::vector<std::string>{"th-1"});

  const auto custom = AgentProvider::custom("kiro");
  EXPECT_EQ(run(facade->list_sessions(handle(), custom, false)).error(), "Unsupported Agent provider: kiro");
  EXPECT_EQ(run(facade->history(handle(), custom, "x")).error(), "Unsupported Agent provider: kiro");
  EXPECT_EQ(run(facade->quota(custom)).error().display(), "Unsupported Agent provider: kiro");
}

// The Claude listing keeps the sessions of the newest transcripts; a session older than
// those is no longer listed, and its history is read from its transcript all the same.
TEST_F(FacadeTest, AClaudeSessionOlderThanTheListedOnesStillHasItsHistory) {
  const std::size_t files = kivo_tovik_agent_claude::repository::kKeptTranscriptSessions + 1;
  for (std::size_t i = 0; i < files; ++i) {
    const auto path = home.dir / ".claude/projects/-w-app" / ("s" + std::to_string(i) + ".jsonl");
    spit(path, R"({"type":"user","message":{"content":"prompt )" + std::to_string(i) + "\"}}\n");
    const timespec times[2] = {{static_cast<time_t>(1'000 + i), 0}, {static_cast<time_t>(1'000 + i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  auto listed = run(facade->list_sessions(handle(), kClaude, false));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), files - 1);
  EXPECT_TRUE(std::none_of(listed->begin(), listed->end(), [](const auto& row) { return row.key.session_id == "s0"; }));
  auto history = run(facade->history(handle(), kClaude, "s0"));
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->messages.size(), 1u);
  EXPECT_EQ(history->messages[0].text, "prompt 0");
  EXPECT_EQ(history->updated_at_unix_seconds, 1'000);
  EXPECT_EQ(run(facade->history(handle(), kClaude, "nope")).error(), "Agent session identity nope was not found");
}

TEST_F(FacadeTest, WithoutAHomeTheClaudeRepositoriesAreUnavailable) {
  AgentRuntimeConfig config;
  config.codex = codex;
  AgentRuntimeFacade homeless(app->runtime(), config);
  EXPECT_EQ(run(homeless.list_sessions(handle(), kClaude, true)).error(), "Claude session repository is unavailable");
  EXPECT_EQ(run(homeless.history(handle(), kClaude, "s1")).error(), "Claude session repository is unavailable");
  EXPECT_FALSE(run(homeless.quota_snapshot_available(kClaude)));
}

TEST_F(FacadeTest, QuotaFromTheStatusLineCacheOnceItExists) {
  EXPECT_FALSE(run(facade->quota_snapshot_available(kClaude)));
  EXPECT_FALSE(run(facade->quota(kClaude)));
  spit(home.dir / ".kivo-hooks/claude-statusline-quota.json",
       R"({"provider":"claude","source":"status_line","updated_at_unix_seconds":1700000000,)"
       R"("windows":[{"id":"5h","title":"5h","kind":"session","used_percent":12.5}]})");
  EXPECT_TRUE(run(facade->quota_snapshot_available(kClaude)));
  EXPECT_FALSE(run(facade->quota_snapshot_available(kCodex)));
  auto snapshot = run(facade->quota(kClaude));
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->windows.size(), 1u);
  EXPECT_EQ(run(facade->quota(kCodex)).error().display(), "codex rpc closed stdout");
}

TEST_F(FacadeTest, ConfigureHooksWritesClaudeSettingsAndCallsTheCodexInstaller) {
  spit(home.dir / "bin/kivo-hook-bridge", "#!/bin/sh\n");
  ASSERT_TRUE(run(facade->configure_hooks(kClaude, true)));
  auto settings = base::json::parse([&] {
    std::ifstream in(home.dir / ".claude/settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["hooks"].size(), 9u);
  EXPECT_TRUE(fs::exists(home.dir / ".claude/kivo-tovik-statusline-backup.json"));
  ASSERT_TRUE(run(facade->configure_hooks(kClaude, false)));
  EXPECT_FALSE(fs::exists(home.dir / ".claude/kivo-tovik-statusline-backup.json"));

  ASSERT_TRUE(run(facade->configure_hooks(kCodex, true)));
  ASSERT_TRUE(run(facade->configure_hooks(kCodex, false)));
  EXPECT_EQ(codex->hook_calls, (std::vector<std::string>{"install", "uninstall"}));
  EXPECT_EQ(run(facade->configure_hooks(AgentProvider(AgentProvider::Kind::kHermes), true)).error(),
            "Unsupported hook provider: hermes");
}

}  // namespace
}  // namespace app_lib::agent_runtime
