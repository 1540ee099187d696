// The machine's internal battery: charge level and whether it is charging.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct BatteryStatus {
  float percent = 0;              // 0..100
  std::optional<bool> charging;   // none: the system does not say
  friend bool operator==(const BatteryStatus&, const BatteryStatus&) = default;
};

// Battery information. `internal_battery` answers none on a machine without an internal
// battery (peripheral batteries do not count) and an error when it cannot be read.
// Blocking (it may read files or run a program); safe from any thread.
class Battery {
 public:
  virtual ~Battery() = default;
  [[nodiscard]] virtual base::Result<std::optional<BatteryStatus>> internal_battery() = 0;
};

// Reads the output of `pmset -g batt`: the line naming the internal battery
// ("-InternalBattery-0 (id=...)\t85%; charging; ..."). None when there is no such line
// or it holds no percentage.
[[nodiscard]] std::optional<BatteryStatus> parse_pmset_batt(std::string_view output);

// The macOS service: runs `pmset -g batt` (a child process, no shell) and parses it.
class PmsetBattery final : public Battery {
 public:
  explicit PmsetBattery(std::string program = "pmset",
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  [[nodiscard]] base::Result<std::optional<BatteryStatus>> internal_battery() override;

 private:
  std::string program_;
  std::chrono::milliseconds timeout_;
};

// The Linux service: the power-supply class of sysfs. The first supply (by name) of type
// "Battery" whose scope is not "Device" is the internal battery; its "capacity" gives the
// level (else energy_now / energy_full, else charge_now / charge_full) and "status"
// whether it charges.
class SysfsBattery final : public Battery {
 public:
  explicit SysfsBattery(std::filesystem::path root = "/sys/class/power_supply");
  [[nodiscard]] base::Result<std::optional<BatteryStatus>> internal_battery() override;

 private:
  std::filesystem::path root_;
};

}  // namespace platform
