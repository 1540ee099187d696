// Android-TV voice remotes: the driver (listed from the HID devices, key input
// monitoring only), the remote-name hint, the remotes the capability enrichment
// gathers and their merge rule, the query for remotes the system has connected, the
// ATVV delegate, and the rule that attaches a remote's voice service to a candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime/mpsc.h"
#include "murmex_keyboard/driver/keyboard_driver.h"

namespace murmex_keyboard::android_tv_remote {

using driver::KeyboardCandidate;
using driver::KeyboardPlatform;

inline constexpr std::string_view kAtvvServiceUuid = "ab5e0001-5a21-4f05-bc7d-af01f617b664";
inline constexpr std::string_view kAtvvServiceUuidUpper = "AB5E0001-5A21-4F05-BC7D-AF01F617B664";
inline constexpr std::string_view kAtvvQueueLabel = "MurmexAtvvCoreBluetooth";

// One remote the enrichment saw.
struct AtvvRemoteCandidate {
  std::string address{};  // connected: the peripheral identifier; advertisement: the adapter's address
  std::vector<std::string> service_uuids{};
  std::string source{};  // "core_bluetooth_connected" or "advertisement"
  std::optional<std::string> name{};
  bool connected = false;
  bool has_atvv_service = false;
  std::optional<bool> has_hid_service{};
  std::optional<bool> has_battery_service{};
  friend bool operator==(const AtvvRemoteCandidate&, const AtvvRemoteCandidate&) = default;
};

// Trimmed and ASCII lower-cased, the name contains "xiaomi", "小米", "mi remote",
// "bluetooth remote", "bt remote" or "remote control".
[[nodiscard]] bool is_remote_name_hint(std::string_view name);
// Appends `remote` unless the list holds its address already (ignoring ASCII case).
void push_candidate(std::vector<AtvvRemoteCandidate>& remotes, AtvvRemoteCandidate remote);
// The connected remotes offering the voice service, through a central made for this
// query; waits at most 8 s for it to power on. Never connects a remote.
[[nodiscard]] base::Result<std::vector<AtvvRemoteCandidate>> connected_candidates(const KeyboardPlatform& platform);
// Links ATVV remotes to Android-TV candidates: the only one to the only one, otherwise
// by unambiguous product name. Changes nothing it cannot decide.
void apply_android_tv_capabilities(std::vector<KeyboardCandidate>& candidates,
                                   const std::vector<AtvvRemoteCandidate>& remotes);
void attach_android_tv_capabilities(KeyboardCandidate& candidate, const AtvvRemoteCandidate& remote);

// One callback of the ATVV delegate.
struct ManagerState {
  int state = 0;
};
struct Connected {};
struct NotificationState {
  std::string characteristic{};  // upper case
};
struct Value {
  std::string characteristic{};  // upper case
  std::vector<std::uint8_t> bytes{};
};
struct Failed {
  std::string message{};
};
using NativeEvent = std::variant<ManagerState, Connected, NotificationState, Value, Failed>;

// Turns central and peripheral callbacks into events: discovers the voice service's
// characteristics and switches notifications on for AB5E0003, then AB5E0004. Only
// sends into its channel (a failed send is ignored).
class MurmexAtvvPeripheralDelegate final : public platform::ble::CentralDelegate,
                                           public platform::ble::PeripheralDelegate {
 public:
  explicit MurmexAtvvPeripheralDelegate(base::rt::UnboundedSender<NativeEvent> events) : events_(std::move(events)) {}

  void did_update_state(platform::ble::BluetoothLeCentral& central, int state) override;
  void did_connect(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id) override;
  void did_disconnect(platform::ble::BluetoothLeCentral&, const std::string&,
                      const std::optional<platform::ble::BleError>&) override {}
  void did_fail_to_connect(platform::ble::BluetoothLeCentral&, const std::string&,
                           const std::optional<platform::ble::BleError>&) override {}
  void did_discover_services(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                             const std::optional<platform::ble::BleError>& error) override;
  void did_discover_characteristics(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                                    const std::string& service_uuid,
                                    const std::optional<platform::ble::BleError>& error) override;
  void did_update_notification_state(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                                     const platform::ble::GattCharacteristic& characteristic,
                                     const std::optional<platform::ble::BleError>& error) override;
  void did_update_value(platform::ble::BluetoothLeCentral& central, const std::string& peripheral_id,
                        const std::string& characteristic_uuid, std::span<const std::uint8_t> value,
                        const std::optional<platform::ble::BleError>& error) override;

 private:
  void send(NativeEvent event) { (void)events_.send(std::move(event)); }
  base::rt::UnboundedSender<NativeEvent> events_;
};

class AndroidTvKeyboardDriver final : public driver::KeyboardDriver {
 public:
  explicit AndroidTvKeyboardDriver(const KeyboardPlatform& platform) : platform_(&platform) {}

  [[nodiscard]] driver::KeyboardProtocol protocol() const override { return driver::KeyboardProtocol::AndroidTv; }
  // Bluetooth HID devices whose product passes the name hint, one per path, in path order.
  [[nodiscard]] base::Result<std::vector<KeyboardCandidate>> scan() const override;
  [[nodiscard]] driver::KeyboardCapabilities capabilities() const override;

 private:
  const KeyboardPlatform* platform_;
};

}  // namespace murmex_keyboard::android_tv_remote
