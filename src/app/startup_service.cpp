// The start-up service registry and its change event.
#include "app_lib/startup_service.h"

#include <algorithm>

#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "base/log.h"
#include "base/time.h"

namespace app_lib::startup_service {
namespace {
constexpr base::log::Target kStartupServiceLog{"app_lib::startup_service"};
}  // namespace

std::string_view status_name(StartupServiceStatus status) noexcept {
  switch (status) {
    case StartupServiceStatus::pending: return "pending";
    case StartupServiceStatus::ready: return "ready";
    case StartupServiceStatus::deferred: return "deferred";
    case StartupServiceStatus::failed: return "failed";
  }
  return "pending";
}

StartupServiceRegistry::StartupServiceRegistry(Now now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

StartupServiceSnapshot StartupServiceRegistry::update(std::string_view id, std::string_view label,
                                                      StartupServiceStatus status, std::optional<std::string> message) {
  const std::string updated_at = base::time::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(now_()), base::time::SecondsFormat::millis);
  std::lock_guard lock(mu_);
  auto it = std::find_if(services_.begin(), services_.end(), [&](const auto& s) { return s.id == id; });
  if (it == services_.end()) {
    services_.push_back({std::string(id), {}, {}, {}, {}});
    it = services_.end() - 1;
  }
  it->label = std::string(label);
  it->status = status;
  it->message = std::move(message);
  it->updated_at = updated_at;
  return *it;
}

std::vector<StartupServiceSnapshot> StartupServiceRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return services_;
}

std::optional<StartupServiceSnapshot> StartupServiceRegistry::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(services_.begin(), services_.end(), [&](const auto& s) { return s.id == id; });
  if (it == services_.end()) return std::nullopt;
  return *it;
}

void mark(const AppHandle& app, std::string_view id, std::string_view label, StartupServiceStatus status,
          std::optional<std::string> message) {
  auto registry = app.try_state<StartupServiceRegistry>();
  if (!registry) {
    kStartupServiceLog.warn("[StartupService] Registry is not managed; skip status update for {}", id);
    return;
  }
  auto snapshot = registry->update(id, label, status, std::move(message));
  kStartupServiceLog.info("[StartupService] id={} status={} message={}", id, status_name(status),
            snapshot.message.value_or(""));
  if (auto sent = ipc::emit(app, kChangedEvent, base::json::encode_value(snapshot)); !sent) {
    kStartupServiceLog.warn("[StartupService] {}", sent.error());
  }
}

}  // namespace app_lib::startup_service
