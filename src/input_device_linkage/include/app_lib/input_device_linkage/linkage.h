// Input device linkage: the named controls of one selected input device (a remote or
// another HID device) bound to shortcut actions, as if each were a global shortcut. A
// monitor thread ("murmex-input-device-linkage", of which Linux keeps "murmex-input-de")
// feeds each press and release of a linked control into the gesture machinery; the
// status reaches the pages as "input-device-linkage-status". Settings key
// "input_device_profile_linkage".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/shortcut_actions/actions.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace platform {
class HidInputMonitoring;
}  // namespace platform

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::input_device_linkage {

inline constexpr std::string_view kLinkageKey = "input_device_profile_linkage";
inline constexpr std::string_view kStatusEvent = "input-device-linkage-status";
// The monitor's run time, after which the thread ends quietly.
inline constexpr std::chrono::seconds kMonitorRunTime{86400};
inline constexpr std::chrono::milliseconds kMonitorInterval{10};

struct InputDeviceIdentity {
  std::string device_id;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> transport;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::optional<std::string> physical_device_id;
  std::optional<std::string> diagnostic_path;
  friend bool operator==(const InputDeviceIdentity&, const InputDeviceIdentity&) = default;
};
constexpr auto json_record(base::json::Tag<InputDeviceIdentity>) {
  using namespace base::json;
  using D = InputDeviceIdentity;
  return record<D>("InputDeviceIdentity", field("deviceId", &D::device_id), field("vendorId", &D::vendor_id),
                   field("productId", &D::product_id), field("transport", &D::transport),
                   field("product", &D::product), field("serialNumber", &D::serial_number),
                   field("physicalDeviceId", &D::physical_device_id), field("diagnosticPath", &D::diagnostic_path));
}

struct HidTrigger {
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
  friend auto operator<=>(const HidTrigger&, const HidTrigger&) = default;
};
constexpr auto json_record(base::json::Tag<HidTrigger>) {
  using namespace base::json;
  return record<HidTrigger>("HidTrigger", field("usagePage", &HidTrigger::usage_page),
                            field("usage", &HidTrigger::usage));
}

struct InputDeviceLink {
  std::string slot_id;  // the control name the device mapping reports ("select", "up" ...)
  std::vector<HidTrigger> triggers;
  shortcut::ShortcutAction action;
  friend bool operator==(const InputDeviceLink&, const InputDeviceLink&) = default;
};
constexpr auto json_record(base::json::Tag<InputDeviceLink>) {
  using namespace base::json;
  using L = InputDeviceLink;
  return record<L>("InputDeviceLink", field("slotId", &L::slot_id), field("triggers", &L::triggers),
                   field("action", &L::action));
}

struct InputDeviceLinkageConfig {
  bool enabled = false;
  std::string profile_id;
  InputDeviceIdentity device;
  std::vector<InputDeviceLink> links;
  friend bool operator==(const InputDeviceLinkageConfig&, const InputDeviceLinkageConfig&) = default;
};
constexpr auto json_record(base::json::Tag<InputDeviceLinkageConfig>) {
  using namespace base::json;
  using C = InputDeviceLinkageConfig;
  return record<C>("InputDeviceLinkageConfig", field("enabled", &C::enabled), field("profileId", &C::profile_id),
                   field("device", &C::device), field("links", &C::links));
}

enum class InputDeviceLinkagePhase : std::uint8_t { Disabled, Starting, Active, Error };
constexpr auto json_enum(base::json::Tag<InputDeviceLinkagePhase>) {
  using namespace base::json;
  using P = InputDeviceLinkagePhase;
  return enumeration<P>("InputDeviceLinkagePhase", enumerator(P::Disabled, "disabled"),
                        enumerator(P::Starting, "starting"), enumerator(P::Active, "active"),
                        enumerator(P::Error, "error"));
}

struct InputDeviceLinkageStatus {
  InputDeviceLinkagePhase phase = InputDeviceLinkagePhase::Disabled;
  std::optional<std::string> profile_id;
  std::optional<std::string> device_id;
  std::optional<std::string> message;
  friend bool operator==(const InputDeviceLinkageStatus&, const InputDeviceLinkageStatus&) = default;
};
constexpr auto json_record(base::json::Tag<InputDeviceLinkageStatus>) {
  using namespace base::json;
  using S = InputDeviceLinkageStatus;
  return record<S>("InputDeviceLinkageStatus", field("phase", &S::phase), field("profileId", &S::profile_id),
                   field("deviceId", &S::device_id), field("message", &S::message));
}

struct InputDeviceLinkageResponse {
  std::optional<InputDeviceLinkageConfig> config;
  InputDeviceLinkageStatus status;
};
constexpr auto json_record(base::json::Tag<InputDeviceLinkageResponse>) {
  using namespace base::json;
  using R = InputDeviceLinkageResponse;
  return record<R>("InputDeviceLinkageResponse", field("config", &R::config), field("status", &R::status));
}

// The status shared with the monitor thread.
struct LinkageStatusCell {
  // Held from a status's store through its event, so the events go out in the order the
  // statuses were stored. Taken before `mu`.
  std::mutex emit_mu;
  std::mutex mu;
  InputDeviceLinkageStatus status;
};

// Managed state: the status, and the stop flag of the running monitor. Each mutex is
// held only for a copy or a swap; the reaper's is taken inside monitor_mu_, never around it.
class InputDeviceLinkageState {
 public:
  explicit InputDeviceLinkageState(std::shared_ptr<platform::HidInputMonitoring> hid);
  [[nodiscard]] InputDeviceLinkageStatus status() const;
  [[nodiscard]] const std::shared_ptr<LinkageStatusCell>& status_cell() const { return status_; }
  [[nodiscard]] const std::shared_ptr<platform::HidInputMonitoring>& hid() const { return hid_; }
  ~InputDeviceLinkageState();
  InputDeviceLinkageState(const InputDeviceLinkageState&) = delete;
  InputDeviceLinkageState& operator=(const InputDeviceLinkageState&) = delete;
  // Sets the running monitor's stop flag, if any, and empties the slot. Returns at once:
  // the monitor sees the flag after its current slice, and its thread is joined by the
  // state's reaper thread, never by the caller.
  void stop_monitor();
  // Puts a new (unset) stop flag in the slot, stopping the one there.
  [[nodiscard]] std::shared_ptr<std::atomic<bool>> new_monitor_flag();
  // Keeps the monitor's thread, handed to the reaper by the next stop_monitor.
  void adopt_monitor_thread(std::thread thread);
  // Waits, at most `bound`, until the reaper has joined every monitor stopped so far, so
  // that none of their threads runs any more. Returns whether it has; true at once when
  // nothing was stopped (or no reaper could start and the stopped monitors were left to
  // end on their own). A monitor still in the slot is not waited for.
  [[nodiscard]] bool wait_stopped_monitors_joined(std::chrono::milliseconds bound);

  // The threads stopped and not yet joined, and the one the reaper joins now.
  struct Retired;

 private:
  void retire(std::vector<std::thread> threads);

  std::shared_ptr<platform::HidInputMonitoring> hid_;
  std::shared_ptr<LinkageStatusCell> status_;
  std::mutex monitor_mu_;
  std::shared_ptr<std::atomic<bool>> monitor_stop_;
  std::vector<std::thread> monitor_threads_;  // under monitor_mu_
  std::shared_ptr<Retired> retired_;          // shared with the reaper thread
  std::thread reaper_;                        // under monitor_mu_; started with the first stop
};

// Trims the identity, sorts and dedups triggers, validates the links' actions. Errors:
// "input Device Profile linkage requires profile and device identity", "enabled input
// Device Profile linkage requires at least one link", "input Device Profile link
// requires slot id", or the action validation's text.
[[nodiscard]] base::Result<InputDeviceLinkageConfig> normalize_and_validate(InputDeviceLinkageConfig config);
// Replaces the stored status and emits it (a failure to emit is ignored).
void emit_and_store_status(const AppHandle& app, LinkageStatusCell& cell, InputDeviceLinkageStatus status);
// The monitor's own statuses: stored and emitted only while `stop` is unset, checked
// under the cell's lock, so a monitor that was stopped never replaces the status its
// stopper stored after setting the flag. Returns whether it was stored.
bool emit_and_store_monitor_status(const AppHandle& app, LinkageStatusCell& cell, const std::atomic<bool>& stop,
                                   InputDeviceLinkageStatus status);
// Stops the running monitor and starts one for `config` when it is enabled. Error:
// "start input Device Profile monitor: <cause>".
[[nodiscard]] base::Result<InputDeviceLinkageStatus> restart_monitor(const AppHandle& app,
                                                                     InputDeviceLinkageState& state,
                                                                     const InputDeviceLinkageConfig& config);
// Restarts a saved linkage; failures are logged and reported in the status.
void restore_input_device_profile_linkage(const AppHandle& app);

[[nodiscard]] InputDeviceLinkageResponse get_input_device_profile_linkage(const AppHandle& app);
[[nodiscard]] base::Result<InputDeviceLinkageStatus> set_input_device_profile_linkage(const AppHandle& app,
                                                                                      InputDeviceLinkageConfig config);
[[nodiscard]] base::Result<InputDeviceLinkageStatus> disable_input_device_profile_linkage(const AppHandle& app);

void register_input_device_linkage_commands(ipc::CommandTable& table);
// Manages the state (and the floater-ready restore), registers the commands, and stops
// the monitor at exit.
void register_input_device_linkage_module(AppOptions& options, std::shared_ptr<platform::HidInputMonitoring> hid);

}  // namespace app_lib::input_device_linkage
