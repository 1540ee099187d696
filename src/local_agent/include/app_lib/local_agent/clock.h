// Where the assistant turns read the local date and time their prompts carry: the
// runtime's clock in the machine's time zone, unless the application manages a
// LocalTimeSource (tests fix both the instant and the zone with one).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app_lib/app_handle_fwd.h"
#include "base/time.h"

namespace app_lib::local_agent {

struct LocalTimeSource {
  std::function<base::time::Timestamp()> now;
  // Minutes east of UTC at an instant.
  std::function<std::chrono::minutes(base::time::Timestamp)> utc_offset;
};

// The machine zone's offset at `t` (what localtime_r says).
[[nodiscard]] std::chrono::minutes system_utc_offset(base::time::Timestamp t);

// Now as local RFC 3339 with whole seconds and a numeric offset ("2025-06-01T09:30:00+08:00").
[[nodiscard]] std::string local_now_rfc3339(const AppHandle& app);

}  // namespace app_lib::local_agent
