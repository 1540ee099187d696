// The hook path's per-event work on the route table and the observed sessions: a merge
// of one snapshot's terminal context, a lookup under every spelling, and one observe,
// with a table of a few hundred sessions as a long-running application holds.
#include <benchmark/benchmark.h>

#include <string>

#include "app_lib/agent_session_conversation/observed.h"
#include "app_lib/session_location/route_table.h"

namespace {

using app_lib::session_location::find_session_route;
using app_lib::session_location::merge_session_route;
using app_lib::session_location::route_key;

kivo_tovik_protocol::TerminalContext context_for(int i) {
  kivo_tovik_protocol::TerminalContext c;
  c.tty = "/dev/pts/" + std::to_string(i % 64);
  c.current_directory = "/home/user/project-" + std::to_string(i);
  c.terminal_program = "tmux";
  c.tmux_pane = "%" + std::to_string(i);
  c.is_tmux = true;
  c.integrations = {{"tmux", {}, std::nullopt}};
  return c;
}

void fill_table() {
  static const bool filled = [] {
    for (int i = 0; i < 500; ++i) merge_session_route(route_key("claude", "bench-" + std::to_string(i)), context_for(i));
    return true;
  }();
  (void)filled;
}

void BM_MergeSnapshot(benchmark::State& state) {
  fill_table();
  const std::string key = route_key("claude", "bench-7");
  const auto context = context_for(7);
  for (auto _ : state) merge_session_route(key, context);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeSnapshot);

void BM_FindUnderAdoptedSpelling(benchmark::State& state) {
  fill_table();
  for (auto _ : state) benchmark::DoNotOptimize(find_session_route("claude-code", "claude:bench-250"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindUnderAdoptedSpelling);

void BM_ObserveEvent(benchmark::State& state) {
  app_lib::agent_session_conversation::observed::ObservedAgentSessions observed;
  for (int i = 0; i < 200; ++i) {
    observed.observe("codex", "s-" + std::to_string(i), kivo_tovik_protocol::SessionPhase::kEnded, std::nullopt, 1);
  }
  const auto context = context_for(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        observed.observe("claude", "claude:live", kivo_tovik_protocol::SessionPhase::kProcessing, context, 2));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveEvent);

}  // namespace
