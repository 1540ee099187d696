// The Codex integration of this build: discovery, the app-server runtime, quota, hooks
// and their trust.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_runtime/codex_integration.h"

#include <functional>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/app_server_runtime.h"
#include "kivo_tovik_agent_codex/app_server_supervisor.h"
#include "kivo_tovik_agent_codex/discovery.h"
#include "kivo_tovik_agent_codex/hook_trust.h"
#include "kivo_tovik_agent_codex/installer.h"
#include "kivo_tovik_agent_codex/quota.h"
#include "kivo_tovik_core/tool_directories.h"

namespace app_lib::agent_runtime {
namespace {

namespace codex = kivo_tovik_agent_codex;
namespace fs = std::filesystem;
using startup_service::StartupServiceStatus;

constexpr base::log::Target kCodexIntegrationLog{"app_lib::agent_runtime::codex"};

// What the user reads when Codex would not run our hooks.
std::string untrusted_detail(std::string_view cause) {
  return "Codex does not run the Murmex hooks yet (" + std::string(cause) +
         "); approve them with /hooks in Codex";
}

codex::hook_trust::HookTrustConfig trust_config(const CodexIntegrationConfig& config) {
  codex::hook_trust::HookTrustConfig trust;
  trust.child = config.child;
  trust.cwd = config.data_dir;
  return trust;
}

// The outcome of an install: the result text, and the service status it leaves.
struct HookJob {
  base::Result<std::string> result;
  StartupServiceStatus status = StartupServiceStatus::failed;
  std::string detail;
};

HookJob install_blocking(const CodexIntegrationConfig& config) {
  auto installed = codex::installer::install({config.home, config.bridge_dir});
  if (!installed) return {std::unexpected(installed.error()), StartupServiceStatus::failed, installed.error()};
  // The data directory exists before Codex is asked about it.
  std::error_code ignored;
  fs::create_directories(config.data_dir, ignored);
  auto trusted = codex::hook_trust::trust_managed_hooks(trust_config(config), installed->hooks_file,
                                                        installed->commands);
  if (!trusted) {
    kCodexIntegrationLog.warn("[CodexHooks] installed but not trusted: {}", trusted.error());
    return {installed->message + "; warning: " + untrusted_detail(trusted.error()), StartupServiceStatus::failed,
            untrusted_detail(trusted.error())};
  }
  return {installed->message + "; " + *trusted, StartupServiceStatus::ready, *trusted};
}

HookJob check_blocking(const CodexIntegrationConfig& config) {
  auto path = codex::installer::codex_hooks_json_path(config.home);
  if (!path) return {std::unexpected(path.error()), StartupServiceStatus::failed, path.error()};
  auto commands = codex::installer::read_managed_commands(*path);
  if (!commands) return {std::unexpected(commands.error()), StartupServiceStatus::failed, commands.error()};
  if (commands->empty()) {
    const std::string cause = "no Murmex hooks in " + path->string();
    return {base::fail(cause), StartupServiceStatus::failed, cause};
  }
  std::error_code ignored;
  fs::create_directories(config.data_dir, ignored);
  auto checked = codex::hook_trust::check_managed_hooks_trusted(trust_config(config), *path, *commands);
  if (!checked) return {std::unexpected(checked.error()), StartupServiceStatus::failed, untrusted_detail(checked.error())};
  return {std::string("Codex runs the Murmex hooks"), StartupServiceStatus::ready, "Codex runs the Murmex hooks"};
}

// Built outside the coroutines: g++ 12 destroys captured coroutine parameters twice.
// Each job owns a copy of the configuration: it may outlive the integration at exit.
std::function<HookJob()> install_job(const CodexIntegrationConfig& config) {
  return [config] { return install_blocking(config); };
}
std::function<HookJob()> check_job(const CodexIntegrationConfig& config) {
  return [config] { return check_blocking(config); };
}
std::function<base::Result<std::string>()> uninstall_job(const CodexIntegrationConfig& config) {
  return [config] { return codex::installer::uninstall({config.home, config.bridge_dir}); };
}

// The application's view of one started runtime.
class ManagedCodexRuntime final : public codex_runtime::CodexAppServerRuntime {
 public:
  explicit ManagedCodexRuntime(std::unique_ptr<codex::app_server_runtime::CodexAppServerRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  [[nodiscard]] std::string listen_url() const override { return runtime_->listen_url(); }
  [[nodiscard]] bool connected() const override { return runtime_->connected(); }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<codex_runtime::SessionSummary>, TovikError>>
  list_session_summaries() override {
    co_return co_await runtime_->list_session_summaries();
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<codex_runtime::HistorySnapshot, TovikError>> read_session_history(
      std::string session_id) override {
    co_return co_await runtime_->read_session_history(std::move(session_id));
  }
  boost::asio::awaitable<void> shutdown() override { co_await runtime_->shutdown(); }
  void kill_server() noexcept override { runtime_->kill_server(); }

 private:
  std::unique_ptr<codex::app_server_runtime::CodexAppServerRuntime> runtime_;
};

codex::app_server_runtime::CodexAppServerRuntimeConfig runtime_config(const CodexIntegrationConfig& config) {
  auto runtime = codex::app_server_runtime::CodexAppServerRuntimeConfig::for_home(config.home);
  runtime.child = config.child;
  runtime.listen_url = config.app_server_url;
  if (!config.data_dir.empty()) runtime.token_file = config.data_dir / kCodexTokenFileName;
  return runtime;
}

boost::asio::awaitable<void> check_task(std::shared_ptr<LocalCodexIntegration> integration) {
  co_await integration->check_hooks();
}

}  // namespace

CodexIntegrationConfig CodexIntegrationConfig::for_app(const AppHandle& app) {
  CodexIntegrationConfig config;
  if (auto paths = app.paths()) {
    config.home = paths->home();
    config.data_dir = paths->data_dir();
  }
  config.bridge_dir = codex::installer::executable_directory();
  config.child.discovery = codex::discovery::CodexDiscoveryConfig::for_home(config.home);
  config.child.discovery.login_shell = kivo_tovik_core::tool_directories::default_login_shell();
  return config;
}

LocalCodexIntegration::LocalCodexIntegration(AppHandle app, CodexIntegrationConfig config)
    : app_(std::move(app)),
      config_(std::move(config)),
      discovery_(std::make_shared<codex::discovery::CodexSurfaceDiscovery>(app_.runtime(), config_.child.discovery)) {}

std::shared_ptr<kivo_tovik_core::agent_surface::AgentSurfaceProvider> LocalCodexIntegration::surface_discovery() {
  return discovery_;
}

boost::asio::awaitable<std::expected<std::shared_ptr<codex_runtime::CodexAppServerRuntime>, TovikError>>
LocalCodexIntegration::start_runtime() {
  auto started = co_await codex::app_server_runtime::CodexAppServerRuntime::start(app_.runtime(),
                                                                                 runtime_config(config_));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::make_shared<ManagedCodexRuntime>(std::move(*started));
}

boost::asio::awaitable<std::expected<codex_runtime::QuotaSnapshot, TovikError>> LocalCodexIntegration::fetch_quota() {
  codex::quota::CodexQuotaProbe probe;
  probe.child = config_.child;
  co_return co_await probe.fetch(app_.runtime());
}

boost::asio::awaitable<base::Result<std::string>> LocalCodexIntegration::install_hooks() {
  auto job = install_job(config_);
  auto done = co_await app_.runtime().spawn_blocking(job);
  if (!done) co_return std::unexpected(done.error());
  startup_service::mark(app_, kCodexHooksService, kCodexHooksLabel, done->status, done->detail);
  co_return std::move(done->result);
}

boost::asio::awaitable<base::Result<std::string>> LocalCodexIntegration::uninstall_hooks() {
  auto job = uninstall_job(config_);
  auto done = co_await app_.runtime().spawn_blocking(job);
  if (!done) co_return std::unexpected(done.error());
  if (*done) {
    startup_service::mark(app_, kCodexHooksService, kCodexHooksLabel, StartupServiceStatus::deferred,
                          std::string("Codex integration is off"));
  }
  co_return std::move(*done);
}

boost::asio::awaitable<void> LocalCodexIntegration::check_hooks() {
  startup_service::mark(app_, kCodexHooksService, kCodexHooksLabel, StartupServiceStatus::pending,
                        std::string("Asking Codex whether it runs the Murmex hooks"));
  auto job = check_job(config_);
  auto done = co_await app_.runtime().spawn_blocking(job);
  if (!done) {
    startup_service::mark(app_, kCodexHooksService, kCodexHooksLabel, StartupServiceStatus::failed, done.error());
    co_return;
  }
  if (done->status != StartupServiceStatus::ready) kCodexIntegrationLog.warn("[CodexHooks] start-up check: {}", done->detail);
  startup_service::mark(app_, kCodexHooksService, kCodexHooksLabel, done->status, done->detail);
}

void LocalCodexIntegration::kill_spawned_servers() noexcept {
  codex::app_server_supervisor::kill_every_spawned_server();
}

std::shared_ptr<codex_runtime::CodexIntegration> manage_local_codex_integration(const AppHandle& app) {
  auto integration = std::make_shared<LocalCodexIntegration>(app, CodexIntegrationConfig::for_app(app));
  app.manage(integration);
  app.manage<codex_runtime::CodexIntegration>(integration);
  return integration;
}

void register_codex_integration(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    if (!app.try_state<codex_runtime::CodexIntegration>()) manage_local_codex_integration(app);
  });
}

void check_codex_hooks_at_startup(const AppHandle& app) {
  if (!agent_integrations::is_provider_enabled(app, "codex")) return;
  auto integration = app.try_state<LocalCodexIntegration>();
  if (!integration) return;
  (void)app.runtime().spawn(check_task(std::move(integration)));
}

}  // namespace app_lib::agent_runtime
