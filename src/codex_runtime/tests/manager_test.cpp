// The managed Codex runtime over a fake integration: one start for concurrent callers,
// retries after a failed start, the enable and start-up reconciliations against the
// saved switches, and the bounded exit shutdown on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "../../tests/app_fixture.h"
#include "../../tests/fake_codex_integration.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/codex_reconcile.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/codex_runtime/manager.h"
#include "base/runtime/runtime.h"

namespace app_lib::codex_runtime {
namespace {

using namespace std::chrono_literals;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;
using testing::surface_with;

const kivo_tovik_protocol::AgentProvider kCodex(kivo_tovik_protocol::AgentProvider::Kind::kCodex);

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class CodexRuntimeTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    agent_runtime::AgentRuntimeConfig config;
    config.providers = {codex->surfaces};
    config.codex = codex;
    handle().manage(std::make_shared<agent_runtime::AgentRuntimeFacade>(app->runtime(), config));
    manager = new_codex_runtime_state(codex, &clock);
    handle().manage(manager);
  }
  // The application goes first: its runtime's tasks may still wait on `clock` (an
  // aborted listing unwinds on its strand), and a clock must outlive every wait on it.
  void TearDown() override { app.reset(); }
  void switch_codex(bool cli, bool desktop) {
    auto config = agent_integrations::load_config(handle());
    for (auto& s : config.surfaces) {
      if (s.provider == "codex") s.enabled = s.surface == "cli" ? cli : desktop;
    }
    ASSERT_TRUE(agent_integrations::save_config(handle(), config));
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }

  std::shared_ptr<testing::FakeCodexIntegration> codex = std::make_shared<testing::FakeCodexIntegration>();
  std::shared_ptr<CodexRuntimeManager> manager;
  base::rt::ManualClock clock;
};

TEST_F(CodexRuntimeTest, ConcurrentStartsStartOneRuntime) {
  codex->start_clock = &clock;
  auto first = app->runtime().spawn(manager->ensure_started());
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));  // the first start is under way
  auto second = app->runtime().spawn(manager->ensure_started());
  clock.advance(250ms);
  EXPECT_TRUE(first.blocking_join().value());
  EXPECT_TRUE(second.blocking_join().value());
  EXPECT_EQ(codex->starts.load(), 1);
  EXPECT_TRUE(manager->running());
  // Held: no new start, whatever the server's state.
  EXPECT_TRUE(run(manager->ensure_started()));
  EXPECT_EQ(codex->starts.load(), 1);
}

TEST_F(CodexRuntimeTest, AFailedStartIsTriedAgainFromTheBeginningAfterItsBackoff) {
  codex->failing_starts = 1;
  auto failed = run(manager->list_session_summaries());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "session spawn failed: codex not found");
  EXPECT_FALSE(manager->running());
  // Within the back-off nothing is started; the caller hears why.
  auto refused = run(manager->list_session_summaries());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "session spawn failed: codex not found; the Codex app-server is started again in 1 s");
  EXPECT_EQ(codex->starts.load(), 1);
  clock.advance(1s);
  EXPECT_TRUE(run(manager->list_session_summaries()));
  EXPECT_EQ(codex->starts.load(), 2);
  EXPECT_EQ(codex->runtime->listings.load(), 1);

  run(manager->shutdown());
  EXPECT_FALSE(manager->running());
  run(manager->shutdown());  // idle: quiet
  EXPECT_EQ(codex->runtime->shutdowns.load(), 1);
}

// A Codex that never starts is tried again after 1, 2, 4 ... s, never more than a minute
// apart, and never in between; a success, and a shutdown (Codex switched off), start the
// back-off over.
TEST_F(CodexRuntimeTest, FailedStartsBackOffDoublingToAMinute) {
  codex->failing_starts = 100;
  const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  int starts = 0;
  for (const int wait : expected) {
    SCOPED_TRACE(wait);
    EXPECT_FALSE(run(manager->ensure_started()));
    EXPECT_EQ(codex->starts.load(), ++starts);
    clock.advance(std::chrono::seconds(wait) - 1ms);
    auto refused = run(manager->ensure_started());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "session spawn failed: codex not found; the Codex app-server is started again in 1 s");
    EXPECT_EQ(codex->starts.load(), starts);
    clock.advance(1ms);
  }
  run(manager->shutdown());
  EXPECT_FALSE(run(manager->ensure_started()));
  auto refused = run(manager->ensure_started());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("started again in 1 s"), std::string::npos) << refused.error();
  codex->failing_starts = 0;
  clock.advance(1s);
  EXPECT_TRUE(run(manager->ensure_started()));
}

TEST_F(CodexRuntimeTest, EnableReconciliationFollowsTheAppServerCapabilityOfEnabledSurfaces) {
  codex->surfaces->set({surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota}),
                        surface_with(kCodex, SurfaceKnown::kDesktop, {CapabilityKnown::kAppServer})});
  switch_codex(true, false);
  ASSERT_TRUE(run(manager->ensure_started()));
  run(agent_runtime::reconcile_codex_enabled(handle(), true));  // the CLI does not offer the app server: stopped
  EXPECT_FALSE(manager->running());
  EXPECT_EQ(codex->runtime->shutdowns.load(), 1);

  switch_codex(true, true);
  run(agent_runtime::reconcile_codex_enabled(handle(), true));
  EXPECT_TRUE(manager->running());
  EXPECT_EQ(codex->starts.load(), 2);

  run(agent_runtime::reconcile_codex_enabled(handle(), false));
  EXPECT_FALSE(manager->running());
  // Discovery failing counts as no capability.
  codex->surfaces->fail(kivo_tovik_protocol::TovikError(kivo_tovik_protocol::TovikError::Kind::kTimeout));
  run(agent_runtime::reconcile_codex_enabled(handle(), true));
  EXPECT_FALSE(manager->running());
}

TEST_F(CodexRuntimeTest, StartupReconciliationRunsOnlyForAnEnabledCodex) {
  codex->surfaces->set({surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kAppServer})});
  agent_runtime::reconcile_codex_startup(handle());  // Codex off: no discovery at all
  EXPECT_EQ(codex->surfaces->calls.load(), 0);

  switch_codex(true, false);
  agent_runtime::reconcile_codex_startup(handle());
  ASSERT_TRUE(eventually([&] { return manager->running(); }));
  EXPECT_EQ(codex->starts.load(), 1);
}

TEST_F(CodexRuntimeTest, ExitShutdownIsBoundedAndThenKillsTheServer) {
  ASSERT_TRUE(run(manager->ensure_started()));
  codex->runtime->hang_clock = &clock;
  std::thread exiting([&] { shutdown_for_exit(app->runtime(), clock, *manager); });
  ASSERT_TRUE(eventually([&] { return clock.pending() == 2; }));  // the grace and the hung shutdown
  clock.advance(kExitShutdownGrace);
  exiting.join();
  EXPECT_EQ(codex->runtime->kills.load(), 1);
  EXPECT_EQ(codex->spawned_kills.load(), 1);
  EXPECT_FALSE(manager->running());
}

// A runtime whose server died is replaced before the next request, a bounded number of
// times in a row.
TEST_F(CodexRuntimeTest, ADeadConnectionIsReplacedBeforeTheNextRequest) {
  ASSERT_TRUE(run(manager->ensure_started()));
  const auto dead = codex->runtime;
  dead->alive = false;
  codex->runtime = std::make_shared<testing::FakeCodexRuntime>();
  ASSERT_TRUE(run(manager->list_session_summaries()));
  EXPECT_EQ(codex->starts.load(), 2);
  EXPECT_EQ(dead->shutdowns.load(), 1);
  EXPECT_EQ(dead->listings.load(), 0);
  EXPECT_EQ(codex->runtime->listings.load(), 1);

  // Servers that keep dying: three replacements, then the requests fail without a start.
  std::vector<std::shared_ptr<testing::FakeCodexRuntime>> dying;
  for (int i = 0; i < 3; ++i) {
    codex->runtime->alive = false;
    dying.push_back(codex->runtime);
    codex->runtime = std::make_shared<testing::FakeCodexRuntime>();
    codex->runtime->alive = false;  // dies under its own listing
    (void)run(manager->list_session_summaries());
  }
  EXPECT_EQ(codex->starts.load(), 5);
  auto refused = run(manager->list_session_summaries());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Codex app-server connection lost 3 times in a row; switch Codex off and on to try again");
  EXPECT_EQ(codex->starts.load(), 5);
  EXPECT_FALSE(manager->running());
  // The cap holds for every later request and start, not just the next one.
  codex->runtime->alive = true;
  for (int i = 0; i < 2; ++i) {
    auto again = run(manager->list_session_summaries());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), refused.error());
    EXPECT_FALSE(run(manager->ensure_started()));
  }
  EXPECT_EQ(codex->starts.load(), 5);
  // Switched off and on: a fresh start.
  run(manager->shutdown());
  codex->runtime->alive = true;
  EXPECT_TRUE(run(manager->list_session_summaries()));
  EXPECT_EQ(codex->starts.load(), 6);
}

// A lost connection whose replacements cannot start (a server still wedged, or gone for
// good) is one run of losses: the cap ends the starts too.
TEST_F(CodexRuntimeTest, StartsThatFailAfterALostConnectionCountTowardTheCap) {
  ASSERT_TRUE(run(manager->ensure_started()));
  codex->runtime->alive = false;
  codex->runtime = std::make_shared<testing::FakeCodexRuntime>();
  codex->failing_starts = 100;
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(run(manager->list_session_summaries()));
    clock.advance(CodexRuntimeManager::kMaxStartBackoff);
  }
  EXPECT_EQ(codex->starts.load(), 4) << "one start, then three after the loss";
  auto refused = run(manager->list_session_summaries());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Codex app-server connection lost 3 times in a row; switch Codex off and on to try again");
  // Switched off and on: starts again.
  run(manager->shutdown());
  codex->failing_starts = 0;
  EXPECT_TRUE(run(manager->list_session_summaries()));
}

// A listing that hangs holds the lock the shutdown needs: the exit still kills the
// server it holds, and every other one spawned.
TEST_F(CodexRuntimeTest, ExitDuringAHungListingKillsTheServerAll) {
  ASSERT_TRUE(run(manager->ensure_started()));
  codex->runtime->listing_clock = &clock;
  auto listing = app->runtime().spawn(manager->list_session_summaries());
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));  // the listing waits, holding the lock
  std::thread exiting([&] { shutdown_for_exit(app->runtime(), clock, *manager); });
  ASSERT_TRUE(eventually([&] { return clock.pending() == 2; }));  // and the grace beside it
  clock.advance(kExitShutdownGrace);
  exiting.join();
  EXPECT_EQ(codex->runtime->kills.load(), 1);
  EXPECT_EQ(codex->spawned_kills.load(), 1);
  EXPECT_EQ(codex->runtime->shutdowns.load(), 0);
  listing.abort();
}

}  // namespace
}  // namespace app_lib::codex_runtime
