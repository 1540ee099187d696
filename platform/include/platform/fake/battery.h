// A scripted battery for tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/battery.h"

namespace platform::fake {

// Answers what was scripted: no battery at first. Thread-safe.
class FakeBattery final : public Battery {
 public:
  [[nodiscard]] base::Result<std::optional<BatteryStatus>> internal_battery() override;

  void set(std::optional<BatteryStatus> status);
  // Makes reads fail with `error` (none: answer again).
  void fail_reads(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  std::optional<BatteryStatus> status_;
  std::optional<std::string> error_;
};

}  // namespace platform::fake
