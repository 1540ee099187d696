// The scripted battery.
#include "platform/fake/battery.h"

#include <utility>

namespace platform::fake {

base::Result<std::optional<BatteryStatus>> FakeBattery::internal_battery() {
  std::lock_guard lock(mutex_);
  if (error_) return base::fail(*error_);
  return status_;
}

void FakeBattery::set(std::optional<BatteryStatus> status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeBattery::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace platform::fake
