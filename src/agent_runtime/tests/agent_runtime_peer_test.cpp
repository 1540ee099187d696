// The real Claude Code command-line tool, offline against the scripted model server,
// in a temporary home with the application running: enabling Claude Code places the
// bridge and writes the hooks, one `claude -p` run then shows in the recent and
// observed lists with its conversation, and the quota overview reads "snapshot_missing"
// until the bridge's status-line mode leaves a cache file, then "ready".
//
// The process enters a network namespace with only loopback up before any thread
// starts; the pinned agent tools are installed (or reused) before that.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../tests/app_fixture.h"
#include "app_lib/agent_quota/overview.h"
#include "app_lib/agent_runtime/codex_integration.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/agent_session_conversation/observed_listing.h"
#include "app_lib/agent_session_conversation/recent.h"
#include "app_lib/agent_session_conversation/unified.h"
#include "app_lib/agent_setup/enablement.h"
#include "app_lib/agent_setup/runtime_module.h"
#include "app_lib/codex_runtime/integration.h"
#include "app_lib/session_store/host.h"
#include "app_lib/startup_service.h"
#include "base/process/child.h"
#include "base/process/run.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_claude/discovery.h"
#include "kivo_tovik_agent_codex/discovery.h"
#include "murmex_peer_tests/peer_agents.h"

namespace {

namespace fs = std::filesystem;
namespace process = base::process;
using namespace std::chrono_literals;
using app_lib::AppHandle;
using app_lib::agent_quota::AgentQuotaStatus;
using app_lib::agent_quota::AgentQuotaUnavailableReason;

constexpr const char* kPrompt = "Run the command, please.";
constexpr const char* kFinalText = "Peer model finished.";

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class AgentRuntimePeerTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    const auto& peers = murmex_peer_tests::peer_environment();
    if (!peers.skip_reason.empty()) GTEST_SKIP() << peers.skip_reason;
    ASSERT_TRUE(peers.setup_error.empty()) << peers.setup_error;
    const fs::path dir = home.dir;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / ".local/bin");
    fs::create_symlink(murmex_peer_tests::claude_binary(), dir / ".local/bin/claude");
    fs::create_symlink(murmex_peer_tests::peer_environment().cache / "node_modules/.bin/codex", dir / ".local/bin/codex");
    start_model();
    // The application places the bridge from here: the build's, behind the script that
    // hands it the agent's whole input.
    const fs::path bridge = murmex_peer_tests::write_bridge_in_front(dir / "bridge", KIVO_HOOK_BRIDGE_BINARY, dir / "hook-input");

    app_lib::AppOptions options;
    options.modules.emplace_back([dir, bridge](const AppHandle& h) {
      auto host = std::make_shared<app_lib::session_store::HookHostConfig>();
      kivo_tovik_core::hooks::DaemonConfig daemon;
      daemon.socket_path = dir / ".kivo-hooks/kivo.sock";
      daemon.home = dir;
      daemon.env = base::map_env({});
      host->daemon = daemon;
      host->placement.current_exe = [dir]() -> base::Result<fs::path> { return dir / "bin" / "murmex"; };
      host->placement.env = base::map_env({{"KIVO_HOOK_BRIDGE_PATH", bridge.string()}});
      host->placement.login_shell = dir / "no-shell";
      h.manage(host);
      // Codex's children see the test's home; discovery finds the pinned codex linked
      // into its .local/bin.
      app_lib::agent_runtime::CodexIntegrationConfig codex_config;
      codex_config.home = dir;
      codex_config.bridge_dir = dir / "bin";
      codex_config.data_dir = dir / "data";
      codex_config.child.discovery = kivo_tovik_agent_codex::discovery::CodexDiscoveryConfig::for_home(dir);
      // The pinned codex is a Node program: on a loaded two-core machine its "--version"
      // alone can outlast the product's three seconds.
      codex_config.child.discovery.verification_timeout = std::chrono::seconds(30);
      codex_config.child.env.set("HOME", dir.string()).set("CODEX_HOME", (dir / ".codex").string());
      auto codex = std::make_shared<app_lib::agent_runtime::LocalCodexIntegration>(h, codex_config);
      h.manage(codex);
      h.manage<app_lib::codex_runtime::CodexIntegration>(codex);
      app_lib::agent_runtime::AgentRuntimeConfig config;
      config.providers = {std::make_shared<kivo_tovik_agent_claude::discovery::ClaudeSurfaceDiscovery>(
                              h.runtime(), kivo_tovik_agent_claude::discovery::ClaudeDiscoveryConfig::for_home(dir)),
                          codex->surface_discovery()};
      config.home = dir;
      config.bridge_dir = dir / "bin";
      config.codex = codex;
      config.env = base::map_env({});
      h.manage(std::make_shared<app_lib::agent_runtime::AgentRuntimeFacade>(h.runtime(), config));
    });
    app_lib::session_store::register_session_store_module(options);
    app_lib::agent_runtime::register_agent_runtime_module(options);
    start(std::move(options));
  }
  void TearDown() override {
    if (app) app->exit();
    server_.reset();
  }

  void start_model() {
    const std::string tool_input = R"({"command":"echo peer-read-only","description":"Print a word"})";
    auto server = murmex_peer_tests::ModelServer::start(murmex_peer_tests::ModelServer::Api::kMessages,
                                                        home.dir / "model-requests.jsonl", tool_input, kFinalText);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  process::Command agent_command(const fs::path& program) const {
    process::Command command;
    command.program = program.string();
    command.working_dir = home.dir / "work";
    command.env = process::Environment::clean();
    command.env.set("PATH", (home.dir / ".local/bin").string() + ":/usr/local/bin:/usr/bin:/bin")
        .set("HOME", home.dir.string())
        .set("LANG", "C.UTF-8")
        .set("TMPDIR", (home.dir / "tmp").string());
    return command;
  }

  void run_claude() {
    auto command = murmex_peer_tests::claude_print_command(home.dir, server_->port(), kPrompt);
    process::RunOptions options;
    options.timeout = 90s;
    auto output = process::run(command, options);
    ASSERT_TRUE(output.has_value()) << output.error();
    ASSERT_TRUE(output->status.success()) << output->status.describe() << "\n" << output->stderr_data;
    EXPECT_NE(output->stdout_data.find(kFinalText), std::string::npos) << output->stdout_data;
  }

  // The bridge's status-line mode, as Claude Code runs it, leaves the quota cache.
  void run_status_line() {
    auto command = agent_command(home.dir / "bin/kivo-hook-bridge");
    command.args = {"--provider", "claude", "--status-line"};
    command.input = R"({"rate_limits":{"five_hour":{"used_percentage":42.4,"resets_at":1760000000}}})";
    auto output = process::run(command, {});
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_NE(output->stdout_data.find("5h 58% left"), std::string::npos) << output->stdout_data;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }

  std::unique_ptr<murmex_peer_tests::ModelServer> server_;
};

TEST_F(AgentRuntimePeerTest, ClaudeRunIsListedObservedAndQuotedThroughTheRuntime) {
  auto enabled = run(app_lib::agent_integrations::set_agent_provider_integration_enabled(handle(), "claude", true));
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(enabled->providers[0].enabled);
  ASSERT_TRUE(fs::exists(home.dir / "bin/kivo-hook-bridge"));

  run_claude();

  auto recent = run(app_lib::agent_session_conversation::recent::list_recent(handle(), std::nullopt));
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 1u);
  const auto& row = recent->front();
  EXPECT_EQ(row.provider, "claude-code");
  EXPECT_EQ(row.title, kPrompt);
  EXPECT_EQ(row.project_name, "work");

  auto conversation =
      run(app_lib::agent_session_conversation::recent::load(handle(), "claude", row.session_id, std::nullopt));
  ASSERT_TRUE(conversation) << conversation.error();
  ASSERT_GE(conversation->messages.size(), 2u);
  EXPECT_EQ(conversation->messages.front().content, kPrompt);
  EXPECT_EQ(conversation->messages.front().role, "user");
  EXPECT_EQ(conversation->messages.back().content, kFinalText);

  auto unified = run(app_lib::agent_session_conversation::unified::list_unified(handle(), true));
  ASSERT_EQ(unified.size(), 1u);
  EXPECT_EQ(unified[0].session_id, row.session_id);
  EXPECT_EQ(unified[0].title, kPrompt);
  EXPECT_EQ(unified[0].client_kind, "cli");

  std::vector<app_lib::agent_session_conversation::unified::UnifiedAgentSession> observed;
  ASSERT_TRUE(eventually([&] {
    observed = run(app_lib::agent_session_conversation::observed::list_observed(handle(), false));
    return observed.size() == 1u && !observed[0].active;  // the run's session end arrived
  })) << observed.size();
  EXPECT_EQ(observed[0].session_id, "claude:" + row.session_id);  // the adopted hook identifier
  EXPECT_EQ(observed[0].title, kPrompt);  // enriched from the session files
  EXPECT_EQ(observed[0].project_name, "work");

  auto quota = run(app_lib::agent_quota::get_agent_quota_overview(handle(), true));
  ASSERT_EQ(quota.providers.size(), 2u);
  EXPECT_EQ(quota.providers[0].status, AgentQuotaStatus::kDisabled);
  EXPECT_EQ(quota.providers[1].status, AgentQuotaStatus::kUnavailable);
  EXPECT_EQ(quota.providers[1].unavailable_reason, AgentQuotaUnavailableReason::kSnapshotMissing);
  run_status_line();
  quota = run(app_lib::agent_quota::get_agent_quota_overview(handle(), false));
  EXPECT_EQ(quota.providers[1].status, AgentQuotaStatus::kReady);
  ASSERT_EQ(quota.providers[1].windows.size(), 1u);
  EXPECT_EQ(quota.providers[1].source, "status_line");
}

// Enabling Codex through the application writes its hooks and has Codex trust them
// ("codex_hooks" ready); a `codex exec` run without any trust bypass then reaches the
// hook daemon and shows in the observed list.
TEST_F(AgentRuntimePeerTest, CodexHooksAreTrustedThroughTheRuntime) {
  auto server = murmex_peer_tests::ModelServer::start(murmex_peer_tests::ModelServer::Api::kResponses,
                                                      home.dir / "codex-requests.jsonl",
                                                      R"({"cmd":"echo peer-read-only"})", kFinalText);
  ASSERT_TRUE(server.has_value()) << server.error();
  const fs::path codex_home = home.dir / ".codex";
  fs::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml")
      << "model = \"peer-model\"\nmodel_provider = \"peer\"\napproval_policy = \"never\"\n\n"
      << "[model_providers.peer]\nname = \"peer\"\nbase_url = \"http://127.0.0.1:" << (*server)->port() << "/v1\"\n"
      << "wire_api = \"responses\"\nenv_key = \"MURMEX_PEER_KEY\"\nrequest_max_retries = 0\nstream_max_retries = 0\n\n"
      << "[features]\nhooks = true\n\n[analytics]\nenabled = false\n";

  auto enabled = run(app_lib::agent_integrations::set_agent_provider_integration_enabled(handle(), "codex", true));
  ASSERT_TRUE(enabled) << enabled.error();
  auto service = handle().state<app_lib::startup_service::StartupServiceRegistry>().get("codex_hooks");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->status, app_lib::startup_service::StartupServiceStatus::ready) << service->message.value_or("");

  auto command = agent_command(home.dir / ".local/bin/codex");
  command.args = {"exec", "--skip-git-repo-check", "--json", kPrompt};
  command.env.set("CODEX_HOME", codex_home.string()).set("MURMEX_PEER_KEY", "peer-test");
  process::RunOptions options;
  options.timeout = 90s;
  auto output = process::run(command, options);
  ASSERT_TRUE(output.has_value()) << output.error();
  ASSERT_TRUE(output->status.success()) << output->status.describe() << "\n" << output->stderr_data;

  std::vector<app_lib::agent_session_conversation::unified::UnifiedAgentSession> observed;
  ASSERT_TRUE(eventually([&] {
    observed = run(app_lib::agent_session_conversation::observed::list_observed(handle(), false));
    return !observed.empty();
  }));
  EXPECT_EQ(observed[0].provider, "codex");
  EXPECT_TRUE(observed[0].session_id.starts_with("codex:")) << observed[0].session_id;
}

}  // namespace

int main(int argc, char** argv) { return murmex_peer_tests::run_peer_tests(argc, argv); }
