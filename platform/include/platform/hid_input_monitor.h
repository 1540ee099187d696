// HID input monitoring: a HID manager matched to one device, scheduled on the calling
// thread's run loop, that hands every input value (with its element's usage and its
// device's serial-number property) to a callback while the run loop runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace platform {

// Whether this process may listen to HID events (the Input Monitoring permission).
enum class HidListenAccess : std::uint8_t { Granted, Denied, Undetermined };

// The devices a manager matches: vendor and product, and a physical device id when given.
struct HidInputMatching {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> physical_device_id;
  friend bool operator==(const HidInputMatching&, const HidInputMatching&) = default;
};

// The "SerialNumber" property of the value's device: unreadable (no device or no
// property), a string, a number, or a property of another type.
struct HidPropertyOtherType {
  friend bool operator==(const HidPropertyOtherType&, const HidPropertyOtherType&) = default;
};
using HidSerialProperty = std::variant<std::monostate, std::string, std::int64_t, HidPropertyOtherType>;

struct HidInputValue {
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
  std::int64_t value = 0;
  std::uint32_t report_id = 0;
  HidSerialProperty serial{};
  friend bool operator==(const HidInputValue&, const HidInputValue&) = default;
};

// Called on the thread that runs the manager's slices.
using HidInputCallback = std::function<void(const HidInputValue&)>;

// An opened manager; used, and destroyed (unscheduled, closed, released), on the thread
// that opened it.
class HidInputManager {
 public:
  virtual ~HidInputManager() = default;
  // Lets matching devices attach (one short run of the run loop), then counts them.
  [[nodiscard]] virtual std::size_t attach_and_count_devices() = 0;
  // Runs the run loop for at most `slice`, returning after one source was handled.
  virtual void run_slice(std::chrono::nanoseconds slice) = 0;
};

// Thread-safe.
class HidInputMonitoring {
 public:
  virtual ~HidInputMonitoring() = default;
  [[nodiscard]] virtual HidListenAccess check_listen_access() = 0;
  // Creates a manager for `matching` on the calling thread's run loop and opens it.
  // Error: the system's text, worded by the backend.
  [[nodiscard]] virtual base::Result<std::unique_ptr<HidInputManager>> open(const HidInputMatching& matching,
                                                                           HidInputCallback callback) = 0;
};

// This machine's monitoring: Linux has no such HID manager here, so every open fails
// with "HID input monitoring is unavailable on Linux" (access reads undetermined).
[[nodiscard]] std::shared_ptr<HidInputMonitoring> system_hid_input_monitoring();

}  // namespace platform
