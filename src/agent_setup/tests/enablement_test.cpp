// Enabling and disabling providers and surfaces in a temporary home: the real bridge
// placed beside the executable, Claude Code's settings written and restored, the
// switches saved only after the hook step, the Codex runtime reconciled and the quota
// cache invalidated; CLI detection over the discovery cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "../../tests/app_fixture.h"
#include "../../tests/fake_codex_integration.h"
#include "app_lib/agent_quota/overview.h"
#include "app_lib/agent_setup/enablement.h"
#include "app_lib/agent_setup/runtime_module.h"
#include "app_lib/codex_runtime/manager.h"
#include "app_lib/session_store/host.h"
#include "base/runtime/runtime.h"

namespace app_lib::agent_integrations {
namespace {

namespace fs = std::filesystem;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::agent_surface::AgentTargetDescriptor;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;
using testing::surface_with;
using Value = base::json::Value;

const AgentProvider kClaude(AgentProvider::Kind::kClaudeCode);
const AgentProvider kCodex(AgentProvider::Kind::kCodex);

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EnablementTest : public testing::AppTest {
 protected:
  void SetUp() override {
    const fs::path dir = home.dir;
    AppOptions options;
    options.modules.emplace_back([this, dir](const AppHandle& h) {
      auto host = std::make_shared<session_store::HookHostConfig>();
      host->placement.current_exe = [dir]() -> base::Result<fs::path> { return dir / "bin" / "murmex"; };
      host->placement.env = base::map_env({{"KIVO_HOOK_BRIDGE_PATH", KIVO_HOOK_BRIDGE_BINARY}});
      host->placement.login_shell = dir / "no-shell";
      h.manage(host);
      h.manage<codex_runtime::CodexIntegration>(codex);
      agent_runtime::AgentRuntimeConfig config;
      config.providers = {claude_surfaces, codex->surfaces};
      config.home = dir;
      config.bridge_dir = dir / "bin";
      config.codex = codex;
      config.env = base::map_env({});
      h.manage(std::make_shared<agent_runtime::AgentRuntimeFacade>(h.runtime(), config));
    });
    agent_runtime::register_agent_runtime_module(options);
    start(std::move(options));
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }
  bool quota_cached() {
    auto& cache = handle().state<agent_quota::AgentQuotaCache>();
    auto read = cache.lock.blocking_read();
    return cache.overview.has_value();
  }
  fs::path claude_settings() const { return home.dir / ".claude/settings.json"; }

  std::shared_ptr<testing::ScriptedSurfaces> claude_surfaces = std::make_shared<testing::ScriptedSurfaces>(kClaude);
  std::shared_ptr<testing::FakeCodexIntegration> codex = std::make_shared<testing::FakeCodexIntegration>();
};

TEST_F(EnablementTest, EnablingClaudeCodeWritesItsHooksAndDisablingRestoresTheUsersStatusLine) {
  fs::create_directories(home.dir / ".claude");
  std::ofstream(claude_settings()) << R"({"statusLine":{"type":"command","command":"my-line"},"model":"opus"})";
  (void)run(agent_quota::get_agent_quota_overview(handle(), false));
  ASSERT_TRUE(quota_cached());

  auto enabled = run(set_agent_provider_integration_enabled(handle(), "Claude", true));
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(enabled->providers[0].enabled);  // the answer shows the switch as saved
  EXPECT_TRUE(enabled->surfaces[0].enabled && enabled->surfaces[1].enabled);
  EXPECT_EQ(load_config(handle()), *enabled);
  EXPECT_FALSE(quota_cached());

  const fs::path bridge = home.dir / "bin/kivo-hook-bridge";
  struct stat info {};
  ASSERT_EQ(::stat(bridge.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  auto settings = base::json::parse(slurp(claude_settings()));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["hooks"].size(), 9u);
  EXPECT_EQ((*settings)["statusLine"]["command"], "'" + bridge.string() + "' --provider claude --status-line");
  EXPECT_EQ((*settings)["model"], "opus");
  auto backup = base::json::parse(slurp(home.dir / ".claude/kivo-tovik-statusline-backup.json"));
  ASSERT_TRUE(backup);
  EXPECT_EQ((*backup)["hadStatusLine"], true);

  auto disabled = run(set_agent_provider_integration_enabled(handle(), "claude-code", false));
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_FALSE(disabled->providers[0].enabled);
  settings = base::json::parse(slurp(claude_settings()));
  EXPECT_EQ((*settings)["statusLine"]["command"], "my-line");
  EXPECT_FALSE(fs::exists(home.dir / ".claude/kivo-tovik-statusline-backup.json"));
  EXPECT_FALSE(is_provider_enabled(handle(), "claude-code"));
}

TEST_F(EnablementTest, AFailedHookStepSavesNothing) {
  fs::create_directories(home.dir / ".claude");
  std::ofstream(claude_settings()) << "{ not json";
  auto failed = run(set_agent_provider_integration_enabled(handle(), "claude", true));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("parse failed: ")) << failed.error();
  EXPECT_EQ(slurp(claude_settings()), "{ not json");
  EXPECT_EQ(load_config(handle()), default_config());

  codex->hooks_error = "write failed: read-only file system";
  EXPECT_EQ(run(set_agent_surface_integration_enabled(handle(), "codex", "cli", true)).error(),
            "write failed: read-only file system");
  EXPECT_FALSE(is_provider_enabled(handle(), "codex"));

  EXPECT_EQ(run(set_agent_provider_integration_enabled(handle(), " Kiro", true)).error(),
            "Unsupported agent provider integration:  Kiro");
  EXPECT_EQ(run(set_agent_surface_integration_enabled(handle(), "codex", "web", true)).error(),
            "Unsupported agent surface integration: web");
  EXPECT_EQ(run(agent_hooks::set_provider_hooks_enabled(handle(), "opencode", true)).error(),
            "Unsupported hook provider: opencode");
}

TEST_F(EnablementTest, CodexSurfacesDriveItsHooksAndTheManagedAppServer) {
  codex->surfaces->set({surface_with(kCodex, SurfaceKnown::kCli, {CapabilityKnown::kQueryQuota}),
                        surface_with(kCodex, SurfaceKnown::kDesktop, {CapabilityKnown::kAppServer})});
  auto& manager = handle().state<codex_runtime::CodexRuntimeManager>();
  auto desktop = run(set_agent_surface_integration_enabled(handle(), "codex", "Desktop", true));
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_TRUE(desktop->providers[1].enabled);
  EXPECT_TRUE(manager.running());
  ASSERT_TRUE(run(set_agent_surface_integration_enabled(handle(), "codex", "cli", true)));

  // One surface of two off: Codex stays on and its hooks stay, but no enabled surface
  // offers the app server any more.
  auto partly = run(set_agent_surface_integration_enabled(handle(), "codex", "desktop", false));
  ASSERT_TRUE(partly);
  EXPECT_TRUE(partly->providers[1].enabled);
  EXPECT_FALSE(manager.running());
  EXPECT_EQ(codex->hook_calls, (std::vector<std::string>{"install", "install", "install"}));

  auto off = run(set_agent_provider_integration_enabled(handle(), "codex", false));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->providers[1].enabled);
  EXPECT_EQ(codex->hook_calls.back(), "uninstall");
  EXPECT_EQ(codex->runtime->shutdowns.load(), 1);
}

TEST_F(EnablementTest, DetectsTheCommandLineToolThroughDiscovery) {
  auto cli = surface_with(kClaude, SurfaceKnown::kCli, {});
  AgentTargetDescriptor target;
  target.id.value = "claude:cli:1";
  target.version = "2.1.0 (Claude Code)";
  cli.targets.push_back(target);
  claude_surfaces->set({surface_with(kClaude, SurfaceKnown::kDesktop, {}, false), cli});
  auto found = run(agent_hooks::detect_provider(handle(), "CLAUDE", false));
  ASSERT_TRUE(found);
  EXPECT_EQ(base::json::encode(*found), R"j({"installed":true,"path":null,"version":"2.1.0 (Claude Code)"})j");
  claude_surfaces->set({});
  EXPECT_TRUE(run(agent_hooks::detect_provider(handle(), "claude", false))->installed);  // cached
  EXPECT_FALSE(run(agent_hooks::detect_provider(handle(), "claude", true))->installed);  // forced
  EXPECT_FALSE(run(agent_hooks::detect_provider(handle(), "codex", false))->installed);
  EXPECT_EQ(run(agent_hooks::detect_provider(handle(), "x", false)).error(), "Unsupported hook provider: x");
}

}  // namespace
}  // namespace app_lib::agent_integrations
