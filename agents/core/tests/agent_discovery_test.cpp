// The discovery steps both agents take: the target ids stored settings refer to, and the
// discovery job with the error texts a caller is shown.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_core/agent_discovery.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime/runtime.h"

namespace kivo_tovik_core::agent_discovery {
namespace {

// A stored preferred target keeps naming the same tool: the id is FNV-1a 64 over
// "<agent>\0<kind>\0<path>", so these values may never change.
TEST(AgentDiscovery, TargetIdsAreStable) {
  EXPECT_EQ(agent_target_id("claude", "cli", "/usr/local/bin/claude").value, "claude:cli:ecefea9ca24533f3");
  EXPECT_EQ(agent_target_id("codex", "desktop", "/Applications/Codex.app").value, "codex:desktop:a4c60fc036535fb3");
}

Surfaces one_target(const AgentTargetId& id) {
  AgentSurfaceDescriptor cli;
  cli.targets.push_back(AgentTargetDescriptor{id, {CapabilityKnown::kConfigureHooks}, "1.0", ProvenanceKnown::kExplicit});
  return {cli};
}

// With a runtime the job runs on its blocking pool, without one on the awaiting thread;
// a job that fails names the agent, and a target that is not found is stale.
TEST(AgentDiscovery, JobThreadsAndErrorTexts) {
  base::rt::Runtime runtime;
  const AgentTargetId id{"codex:cli:0000000000000001"};
  const DiscoverJob found = [id] { return one_target(id); };

  std::thread::id job_thread;
  const auto awaiting = [&](base::rt::Runtime* on) -> boost::asio::awaitable<std::thread::id> {
    auto surfaces = co_await discover_in_job(on, [&] {
      job_thread = std::this_thread::get_id();
      return Surfaces{};
    }, "Codex");
    EXPECT_TRUE(surfaces);
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ(runtime.block_on(awaiting(nullptr)), job_thread);
  EXPECT_NE(runtime.block_on(awaiting(&runtime)), job_thread);

  auto target = runtime.block_on(first_supporting(discover_in_job(&runtime, found, "Codex"), id,
                                                  CapabilityKnown::kConfigureHooks, "Codex"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->id, id);
  auto lacking = runtime.block_on(first_supporting(discover_in_job(nullptr, found, "Codex"), id,
                                                   CapabilityKnown::kQueryQuota, "Codex"));
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().display(), "stale Codex target " + id.value);

  const DiscoverJob failing = []() -> Surfaces { throw std::runtime_error("probe broke"); };
  auto failed = runtime.block_on(discover_in_job(&runtime, failing, "Claude"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("discover Claude surfaces: run blocking task")) << failed.error().display();
  auto stale = runtime.block_on(first_supporting(discover_in_job(&runtime, failing, "Claude"), id,
                                                 CapabilityKnown::kConfigureHooks, "Claude"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "stale Claude target " + id.value);
}

}  // namespace
}  // namespace kivo_tovik_core::agent_discovery
