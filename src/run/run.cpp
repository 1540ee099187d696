// The application: managed state, commands, set-up steps, exit hooks, close handling.
#include "app_lib/run.h"

#include <algorithm>

#include "app_lib/activity.h"
#include "app_lib/app_settings.h"
#include "app_lib/commands.h"
#include "app_lib/db.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_data.h"
#include "app_lib/settings/config.h"
#include "app_lib/settings_store.h"
#include "app_lib/startup_service.h"
#include "base/check.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib {
namespace {

constexpr base::log::Target kRunLog{"app_lib::run"};

std::size_t step_index(std::string_view name) {
  auto it = std::find(SetupSteps::kOrder.begin(), SetupSteps::kOrder.end(), name);
  base::check(it != SetupSteps::kOrder.end(), "unknown set-up step: " + std::string(name));
  return static_cast<std::size_t>(it - SetupSteps::kOrder.begin());
}

// The process-wide objects of the shell and the settings store, before any command runs.
void manage_state(const AppHandle& app) {
  app.manage(std::make_shared<ipc::CommandTable>());
  app.manage(std::make_shared<startup_service::StartupServiceRegistry>());
  app.manage(std::make_shared<SetupSteps>());
  app.manage(std::make_shared<ExitHooks>());
  app.manage(std::make_shared<WindowCloseHandling>());
  app.manage(std::make_shared<local_data::LocalDataReset>());
  app.manage(std::make_shared<db::AppSqlitePoolState>());
  auto models = std::make_shared<config::ActiveModelsState>();
  models->value = config::load_active_models();
  app.manage(models);
  app_settings::manage_defaults(app);
}

constexpr std::string_view kSettingsService = "app_settings";
constexpr std::string_view kSettingsLabel = "App Settings";

// The steps the shell and the settings store own.
void fill_own_steps(SetupSteps& steps) {
  steps.fill("remove_legacy_agent_bindings", [](const AppHandle& app) {
    if (auto removed = settings_store::remove_config_value(app, "agent_bindings"); !removed) {
      kRunLog.warn("[Settings] Failed to remove legacy agent_bindings: {}", removed.error());
    }
  });
  steps.fill("locale_and_sidebar", [](const AppHandle& app) {
    startup_service::mark(app, kSettingsService, kSettingsLabel, startup_service::StartupServiceStatus::pending,
                          "Loading application settings");
    app_settings::load_locale_and_sidebar(app);
  });
  steps.fill("theme", [](const AppHandle& app) {
    app_settings::load_theme(app);
    startup_service::mark(app, kSettingsService, kSettingsLabel, startup_service::StartupServiceStatus::ready);
  });
}

}  // namespace

void SetupSteps::fill(std::string_view name, Step step) {
  const std::size_t index = step_index(name);
  std::lock_guard lock(mu_);
  base::check(!steps_[index], "set-up step filled twice: " + std::string(name));
  steps_[index] = std::move(step);
}

bool SetupSteps::is_filled(std::string_view name) const {
  const std::size_t index = step_index(name);
  std::lock_guard lock(mu_);
  return static_cast<bool>(steps_[index]);
}

void SetupSteps::run(const AppHandle& app) const {
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    Step step;
    {
      std::lock_guard lock(mu_);
      step = steps_[i];
    }
    if (!step) {
      kRunLog.debug("[Setup] step {} is not built; skipped", kOrder[i]);
      continue;
    }
    kRunLog.debug("[Setup] step {}", kOrder[i]);
    step(app);
  }
}

void ExitHooks::add(std::string name, std::function<void(const AppHandle&)> hook) {
  std::lock_guard lock(mu_);
  hooks_.emplace_back(std::move(name), std::move(hook));
}

void ExitHooks::run(const AppHandle& app) {
  std::vector<std::pair<std::string, std::function<void(const AppHandle&)>>> hooks;
  {
    std::lock_guard lock(mu_);
    if (ran_) return;
    ran_ = true;
    hooks = hooks_;
  }
  for (const auto& [name, hook] : hooks) {
    kRunLog.debug("[Exit] {}", name);
    hook(app);
  }
}

void WindowCloseHandling::add_guard(Guard guard) {
  std::lock_guard lock(mu_);
  guards_.push_back(std::move(guard));
}

bool WindowCloseHandling::on_close_requested(const AppHandle& app, std::string_view label) {
  std::vector<Guard> guards;
  {
    std::lock_guard lock(mu_);
    guards = guards_;
  }
  for (const auto& guard : guards) {
    if (guard(app, label)) {
      kRunLog.debug("[Window] close of {} refused", label);
      return false;
    }
  }
  if (auto hidden = app.windows().hide(label); !hidden) kRunLog.warn("[Window] hide {}: {}", label, hidden.error());
  return false;
}

App::App(std::unique_ptr<base::rt::Runtime> runtime, AppHandle handle)
    : runtime_(std::move(runtime)), handle_(std::move(handle)) {}

std::unique_ptr<App> App::start(AppOptions options) {
  base::check(options.windows != nullptr, "App::start needs a window host");
  auto runtime = std::make_unique<base::rt::Runtime>(base::rt::RuntimeOptions{.worker_threads = options.worker_threads});
  AppHandle handle(AppParts{.paths = std::move(options.paths),
                            .paths_error = std::move(options.paths_error),
                            .windows = std::move(options.windows),
                            .runtime = runtime.get(),
                            .main_thread = std::move(options.main_thread)});
  std::unique_ptr<App> app(new App(std::move(runtime), handle));
  manage_state(handle);

  auto& table = handle.state<ipc::CommandTable>();
  commands::register_commands(table);
  app_settings::register_commands(table);

  auto& steps = handle.state<SetupSteps>();
  fill_own_steps(steps);
  for (const auto& install : options.modules) install(handle);
  steps.run(handle);
  const auto names = table.names();
  kRunLog.info("[Setup] application ready with {} commands", names.size());
  std::string listed;
  for (const auto& name : names) listed.append(listed.empty() ? "" : " ").append(name);
  kRunLog.debug("[Setup] commands: {}", listed);
  return app;
}

App::~App() { exit(); }

ipc::CommandTable& App::commands() const { return handle_.state<ipc::CommandTable>(); }

void App::exit() {
  if (exited_) return;
  exited_ = true;
  handle_.state<ExitHooks>().run(handle_);
  runtime_->shutdown();
  // Managed objects hold handles (stores, servers, registered callbacks): while the state
  // held them, the application owned itself and was never freed.
  handle_.release_state();
}

}  // namespace app_lib
