// The main-thread wait check of the pet's locks.
#include "app_lib/overlay_window/lock_check.h"

#include <atomic>
#include <iterator>
#include <string>
#include <vector>

#include "app_lib/app_handle.h"
#include "base/check.h"
#include "platform/main_thread.h"

namespace app_lib::overlay_window::lock_check {
namespace {

#ifdef NDEBUG
std::atomic<bool> on{false};
#else
std::atomic<bool> on{true};
#endif

std::vector<std::string_view>& held() {
  thread_local std::vector<std::string_view> names;
  return names;
}

}  // namespace

bool enabled() noexcept { return on.load(std::memory_order_relaxed); }
void set_enabled(bool value) noexcept { on.store(value, std::memory_order_relaxed); }

Held::Held(std::string_view lock) noexcept : lock_(lock) { held().push_back(lock_); }
Held::~Held() {
  auto& names = held();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (*it == lock_) {
      names.erase(std::next(it).base());
      break;
    }
  }
}

void before_main_thread_wait(const AppHandle& app, std::string_view operation) {
  if (!enabled()) return;
  platform::MainThread* main = app.main_thread();
  if (!main || main->is_main_thread()) return;  // no main thread: nothing to wait for
  if (held().empty()) return;
  const std::string_view lock = held().back();
  base::panic(std::string(operation) + " waits for the main thread while this thread holds " + std::string(lock) +
              ", which the main thread may be waiting for");
}

}  // namespace app_lib::overlay_window::lock_check
