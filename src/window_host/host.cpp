// The loopback window host in the application.
#include "app_lib/window_host/host.h"

#include "app_lib/platform_window_host.h"
#include "app_lib/run.h"
#include "base/log.h"

namespace app_lib::window_host {
namespace {
constexpr base::log::Target kHostLog{"app_lib::window_host"};
}  // namespace

std::shared_ptr<WindowHost> make_loopback_window_host(std::shared_ptr<platform::Displays> displays) {
  return std::make_shared<PlatformWindowHost>(std::make_shared<PageWindows>(std::move(displays)));
}

std::shared_ptr<PageWindows> page_windows(const AppHandle& app) {
  auto* host = dynamic_cast<PlatformWindowHost*>(&app.windows());
  if (!host) return nullptr;
  return std::dynamic_pointer_cast<PageWindows>(host->shared_windows());
}

void register_window_host_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    auto windows = page_windows(app);
    if (!windows) return;
    // The shell shows its main window first.
    platform::WindowOptions main;
    main.url = "index.html";
    main.title = "Murmex";
    main.size = {1200, 800};
    if (auto created = windows->create("main", main); !created) {
      kHostLog.error("[Window] create main: {}", created.error());
    }
    kHostLog.info("[Window] pages connect at {}<label> of the loopback API", kPagePathPrefix);
  });
}

}  // namespace app_lib::window_host
