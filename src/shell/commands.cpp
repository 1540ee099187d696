// The shell's own IPC commands.
#include "app_lib/commands.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app_lib/ipc/command_table.h"
#include "app_lib/local_data.h"
#include "app_lib/permissions.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::commands {
namespace {

constexpr base::log::Target kShellCommandsLog{"app_lib::commands"};
using ipc::CommandContext;
using ipc::NoArgs;

struct FrontendLogArgs {
  std::string level;
  std::string message;
  std::optional<std::string> source;
};
constexpr auto json_record(base::json::Tag<FrontendLogArgs>) {
  using namespace base::json;
  return record<FrontendLogArgs>("FrontendLogArgs", field("level", &FrontendLogArgs::level),
                                 field("message", &FrontendLogArgs::message),
                                 field("source", &FrontendLogArgs::source).defaulted());
}

base::log::Level frontend_level(std::string_view level) {
  using base::log::Level;
  if (level == "error") return Level::error;
  if (level == "warn" || level == "warning") return Level::warn;
  if (level == "debug") return Level::debug;
  if (level == "trace") return Level::trace;
  return Level::info;
}

struct PermissionArgs {
  permissions::PermissionKind permission = permissions::PermissionKind::microphone;
};
constexpr auto json_record(base::json::Tag<PermissionArgs>) {
  return base::json::record<PermissionArgs>("PermissionArgs",
                                            base::json::field("permission", &PermissionArgs::permission));
}

struct PermissionsStatus {
  permissions::PermissionStatus microphone{}, accessibility{}, input_monitoring{}, screen_capture{};
};
constexpr auto json_record(base::json::Tag<PermissionsStatus>) {
  using namespace base::json;
  using P = PermissionsStatus;
  return record<P>("PermissionsStatus", field("microphone", &P::microphone), field("accessibility", &P::accessibility),
                   field("inputMonitoring", &P::input_monitoring), field("screenCapture", &P::screen_capture));
}

base::Result<std::shared_ptr<permissions::PermissionService>> permission_backend(const AppHandle& app) {
  auto service = app.try_state<permissions::PermissionService>();
  if (!service) return base::fail("permissions", "no permission backend");
  return service;
}

struct SystemInfo {
  std::string time;
  float cpu_percent = 0;
  std::optional<float> battery_percent;
};
constexpr auto json_record(base::json::Tag<SystemInfo>) {
  using namespace base::json;
  return record<SystemInfo>("SystemInfo", field("time", &SystemInfo::time),
                            field("cpu_percent", &SystemInfo::cpu_percent),
                            field("battery_percent", &SystemInfo::battery_percent));
}

// Busy and total jiffies of all processors from the first line of /proc/stat.
std::optional<std::pair<double, double>> cpu_sample() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu") {
    return std::nullopt;
  }
  const double idle_all = idle + iowait;
  const double total = user + nice + system + idle_all + irq + softirq + steal;
  return std::pair{total - idle_all, total};
}

// The first battery's charge in percent, from the kernel's power-supply class.
std::optional<float> battery_percent() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", error)) {
    std::ifstream type(entry.path() / "type");
    std::string kind;
    if (!(type >> kind) || kind != "Battery") continue;
    std::ifstream capacity(entry.path() / "capacity");
    float percent = 0;
    if (capacity >> percent) return percent;
  }
  return std::nullopt;
}

SystemInfo system_info() {
  SystemInfo info;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[8];
  std::strftime(buffer, sizeof buffer, "%H:%M", &local);
  info.time = buffer;
  auto first = cpu_sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = cpu_sample();
  if (first && second && second->second > first->second) {
    info.cpu_percent =
        static_cast<float>(100.0 * (second->first - first->first) / (second->second - first->second));
  }
  info.battery_percent = battery_percent();
  return info;
}

// Runs `job` on the runtime's blocking pool. The bodies above build their jobs outside any
// coroutine: g++ 12 destroys a coroutine parameter twice when a lambda inside the
// coroutine captures it.
template <class T>
boost::asio::awaitable<T> on_blocking_pool(base::rt::Runtime& runtime, std::function<T()> job) {
  auto outcome = co_await runtime.spawn_blocking(std::move(job));
  if (!outcome) co_return base::fail(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace

base::json::Value get_system_info() { return base::json::encode_value(system_info()); }

void register_commands(ipc::CommandTable& table) {
  table.add_sync<FrontendLogArgs>("frontend_log", [](const CommandContext& c, FrontendLogArgs a) {
    const std::string source = a.source.value_or(c.window_label);
    kShellCommandsLog.write(frontend_level(a.level), "[Frontend:{}] {}", source, a.message);
    return base::Status{};
  });

  table.add_sync<NoArgs>("get_startup_services", [](const CommandContext& c, NoArgs) {
    auto registry = c.app.try_state<startup_service::StartupServiceRegistry>();
    return base::Result<std::vector<startup_service::StartupServiceSnapshot>>(
        registry ? registry->snapshot() : std::vector<startup_service::StartupServiceSnapshot>{});
  });

  table.add_async<NoArgs>("get_permissions_status", [](CommandContext c, NoArgs) {
    auto backend = permission_backend(c.app);
    std::function<base::Result<PermissionsStatus>()> job = [backend]() -> base::Result<PermissionsStatus> {
      if (!backend) return base::fail(backend.error());
      using permissions::PermissionKind;
      PermissionsStatus status;
      const std::pair<PermissionKind, permissions::PermissionStatus*> kinds[] = {
          {PermissionKind::microphone, &status.microphone},
          {PermissionKind::accessibility, &status.accessibility},
          {PermissionKind::input_monitoring, &status.input_monitoring},
          {PermissionKind::screen_capture, &status.screen_capture}};
      for (const auto& [kind, slot] : kinds) {
        auto checked = (*backend)->check(kind);
        if (!checked) return base::fail(checked.error());
        *slot = *checked;
      }
      return status;
    };
    return on_blocking_pool(c.app.runtime(), std::move(job));
  });

  table.add_async<PermissionArgs>("request_permission", [](CommandContext c, PermissionArgs a) {
    auto backend = permission_backend(c.app);
    std::function<base::Result<permissions::PermissionStatus>()> job =
        [backend, kind = a.permission]() -> base::Result<permissions::PermissionStatus> {
      if (!backend) return base::fail(backend.error());
      return (*backend)->request(kind);
    };
    return on_blocking_pool(c.app.runtime(), std::move(job));
  });

  table.add_async<NoArgs>("clear_local_data", [](CommandContext c, NoArgs) {
    std::function<base::Status()> job = [app = c.app] { return local_data::clear_local_data(app); };
    return on_blocking_pool(c.app.runtime(), std::move(job));
  });

  table.add_sync<NoArgs>("open_main_window", [](const CommandContext& c, NoArgs) -> base::Status {
    if (auto done = c.app.windows().focus("main"); !done) kShellCommandsLog.warn("[Window] open main window: {}", done.error());
    return {};
  });

  table.add_async<NoArgs>("get_system_info", [](CommandContext c, NoArgs) {
    std::function<base::Result<SystemInfo>()> job = [] { return base::Result<SystemInfo>(system_info()); };
    return on_blocking_pool(c.app.runtime(), std::move(job));
  });
}

}  // namespace app_lib::commands
