// An application with the agent runtime over a temporary home: the real Claude
// repositories, a fake Codex integration and the summary cache on a manual clock.
#pragma once

#include <fstream>

#include "../../tests/app_fixture.h"
#include "../../tests/fake_codex_integration.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/agent_session_conversation/unified.h"
#include "app_lib/codex_runtime/manager.h"
#include "base/runtime/runtime.h"

namespace app_lib::testing {

inline SessionSummary summary_row(AgentProvider provider, std::string id, std::optional<std::int64_t> updated,
                                  std::optional<kivo_tovik_protocol::session_query::SessionClientKind> client =
                                      kivo_tovik_protocol::session_query::ClientKnown::kCli) {
  SessionSummary s;
  s.provider = provider;
  s.key.provider = provider;
  s.key.source_id = provider.kind() == AgentProvider::Kind::kCodex ? "app-server" : "jsonl";
  s.key.session_id = std::move(id);
  s.updated_at_unix_seconds = updated;
  s.client_kind = std::move(client);
  return s;
}

class ListsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    agent_runtime::AgentRuntimeConfig config;
    config.providers = {codex->surfaces};
    config.home = home.dir;
    config.codex = codex;
    config.env = base::map_env({});
    handle().manage(std::make_shared<agent_runtime::AgentRuntimeFacade>(app->runtime(), config));
    handle().manage(codex_runtime::new_codex_runtime_state(codex));
    handle().manage(cache);
  }
  void enable(const std::string& provider, bool on) {
    auto config = agent_integrations::load_config(handle());
    for (auto& s : config.surfaces) {
      if (s.provider == provider && s.surface == "cli") s.enabled = on;
    }
    ASSERT_TRUE(agent_integrations::save_config(handle(), config));
  }
  void claude_transcript(const std::string& project, const std::string& id, const std::string& lines) {
    const auto path = home.dir / ".claude/projects" / project / (id + ".jsonl");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << lines;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<agent_session_conversation::unified::ProviderSummaryCache> cache =
      std::make_shared<agent_session_conversation::unified::ProviderSummaryCache>(clock);
  std::shared_ptr<FakeCodexIntegration> codex = std::make_shared<FakeCodexIntegration>();
};

}  // namespace app_lib::testing
