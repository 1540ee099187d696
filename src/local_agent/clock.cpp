// The local time of the assistant prompts.
#include "app_lib/local_agent/clock.h"

#include <ctime>

#include "app_lib/app_handle.h"
#include "base/runtime/runtime.h"

namespace app_lib::local_agent {

std::chrono::minutes system_utc_offset(base::time::Timestamp t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::minutes{0};
  return std::chrono::minutes{local.tm_gmtoff / 60};
}

std::string local_now_rfc3339(const AppHandle& app) {
  base::time::Timestamp now;
  std::chrono::minutes offset{0};
  if (auto source = app.try_state<LocalTimeSource>(); source && source->now) {
    now = source->now();
    offset = source->utc_offset ? source->utc_offset(now) : system_utc_offset(now);
  } else {
    now = std::chrono::time_point_cast<std::chrono::nanoseconds>(app.runtime().clock().system_now());
    offset = system_utc_offset(now);
  }
  return base::time::format_rfc3339(now, offset, base::time::SecondsFormat::secs);
}

}  // namespace app_lib::local_agent
