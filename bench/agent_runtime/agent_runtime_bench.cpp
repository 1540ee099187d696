// The agent runtime's frequent paths: an integration switch query (one settings-file
// read and parse, asked on hook events, deliveries and every list) and the unified
// list's merge of a long summary list with the companion's active sessions.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_session_conversation/unified.h"
#include "app_lib/headless_windows.h"

namespace {

namespace fs = std::filesystem;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::session_query::ClientKnown;
using kivo_tovik_protocol::session_query::SessionSummary;

// A settings file as a user's holds it: the integration record among other keys.
app_lib::AppHandle settings_app() {
  static const fs::path dir = fs::temp_directory_path() / ("agent-runtime-bench-" + std::to_string(::getpid()));
  static const app_lib::AppHandle app = [] {
    fs::create_directories(dir);
    app_lib::AppHandle handle(app_lib::AppParts{.paths = base::Paths::rooted_at(dir),
                                                 .windows = std::make_shared<app_lib::HeadlessWindowHost>()});
    auto config = app_lib::agent_integrations::default_config();
    config.surfaces[0].enabled = true;
    (void)app_lib::agent_integrations::save_config(handle, config);
    return handle;
  }();
  return app;
}

void BM_IsProviderEnabled(benchmark::State& state) {
  const auto app = settings_app();
  for (auto _ : state) benchmark::DoNotOptimize(app_lib::agent_integrations::is_provider_enabled(app, "claude"));
  state.SetItemsProcessed(state.iterations());
  std::error_code ignored;
  fs::remove_all(app.paths()->home(), ignored);
}
BENCHMARK(BM_IsProviderEnabled);

void BM_ProjectUnified(benchmark::State& state) {
  std::vector<SessionSummary> summaries;
  for (int i = 0; i < state.range(0); ++i) {
    SessionSummary s;
    s.provider = AgentProvider(i % 2 ? AgentProvider::Kind::kCodex : AgentProvider::Kind::kClaudeCode);
    s.key.session_id = "session-" + std::to_string(i);
    s.key.source_id = "jsonl";
    s.updated_at_unix_seconds = 1'700'000'000 + i;
    s.working_dir = "/home/user/project-" + std::to_string(i % 17);
    s.title = "Refactor the parser";
    s.client_kind = ClientKnown::kCli;
    summaries.push_back(std::move(s));
  }
  std::vector<app_lib::session_store::CompanionActiveSession> active;
  for (int i = 0; i < 8; ++i) {
    app_lib::session_store::CompanionActiveSession a;
    a.provider = i % 2 ? "codex" : "claude-code";
    a.session_id = "session-" + std::to_string(i * 3);
    a.last_active = std::to_string(1'700'000'000 + i);
    active.push_back(std::move(a));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        app_lib::agent_session_conversation::unified::project_unified_sessions(active, summaries, true, true));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProjectUnified)->Arg(40)->Arg(400);

}  // namespace
