// Managed state lookups and the application handle.
#include "app_lib/app_handle.h"

#include <cstdlib>
#include <cxxabi.h>

#include "base/check.h"

namespace app_lib {

void ManagedState::missing(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  base::panic("state() called before manage() for " + name);
}

void ManagedState::clear() {
  for (;;) {
    std::shared_ptr<void> last;
    {
      std::lock_guard lock(mu_);
      if (order_.empty()) return;
      auto found = objects_.find(order_.back());
      order_.pop_back();
      if (found == objects_.end()) continue;
      last = std::move(found->second);
      objects_.erase(found);
    }
    last.reset();
  }
}

AppHandle::AppHandle(AppParts parts) : inner_(std::make_shared<Inner>()) {
  base::check(parts.windows != nullptr, "app handle needs a window host");
  inner_->parts = std::move(parts);
}

base::rt::Runtime& AppHandle::runtime() const {
  base::check(inner_->parts.runtime != nullptr, "app handle has no async runtime");
  return *inner_->parts.runtime;
}

base::Result<base::Paths> AppHandle::paths() const {
  if (inner_->parts.paths) return *inner_->parts.paths;
  return base::fail(inner_->parts.paths_error.empty() ? "user directories unknown" : inner_->parts.paths_error);
}

base::Result<std::filesystem::path> application_config_dir(const AppHandle& app) {
  auto paths = app.paths();
  if (!paths) return base::fail("resolve config dir", paths.error());
  return paths->config_dir() / kAppIdentifier;
}

}  // namespace app_lib
