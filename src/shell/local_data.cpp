// The local data reset and its hooks.
#include "app_lib/local_data.h"

#include "app_lib/app_handle.h"
#include "app_lib/db.h"
#include "base/log.h"

namespace app_lib::local_data {
namespace {
constexpr base::log::Target kLocalDataLog{"app_lib::local_data"};
}  // namespace

void LocalDataReset::add(std::string name, Hook hook) {
  std::lock_guard lock(mu_);
  hooks_.emplace_back(std::move(name), std::move(hook));
}

base::Status LocalDataReset::run(const AppHandle& app) const {
  std::vector<std::pair<std::string, Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  std::string errors;
  for (const auto& [name, hook] : hooks) {
    if (auto done = hook(app); !done) {
      if (!errors.empty()) errors += "; ";
      errors += name + ": " + done.error();
    }
  }
  if (!errors.empty()) return base::fail(std::move(errors));
  return {};
}

std::vector<std::string> LocalDataReset::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& hook : hooks_) out.push_back(hook.first);
  return out;
}

base::Status clear_local_data(const AppHandle& app) {
  kLocalDataLog.info("[LocalData] Clearing local data");
  base::Status hooks;
  if (auto reset = app.try_state<LocalDataReset>()) hooks = reset->run(app);
  auto removed = db::remove_database_files(app);
  if (!hooks || !removed) {
    std::string error = !hooks ? hooks.error() : std::string();
    if (!removed) error += (error.empty() ? "" : "; ") + ("database: " + removed.error());
    kLocalDataLog.warn("[LocalData] Clearing local data failed: {}", error);
    return base::fail("clear local data", error);
  }
  kLocalDataLog.info("[LocalData] Local data cleared");
  return {};
}

}  // namespace app_lib::local_data
