// Keyboard device management: HID work on the main thread, discovery of keyboards and
// remotes as device candidates, the keyboard-audio routing that forces the one verified
// QV71640 microphone as the audio input and keeps its prepared subscription in step,
// the connection supervisor that prepares that subscription in the background, and the
// module that wires them into the application. Log tag "[MurmexKeyboard]".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/app_settings.h"
#include "app_lib/main_thread_wait.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "murmex_keyboard/driver/keyboard_driver.h"
#include "murmex_keyboard/driver/scan.h"
#include "murmex_keyboard/qv71640/audio/pcm_source.h"
#include "murmex_keyboard/qv71640/audio/subscription_registry.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib
namespace app_lib::voice_input::keyboard_audio {
struct KeyboardAudioSubscriptionState;
}  // namespace app_lib::voice_input::keyboard_audio

namespace app_lib::murmex_devices {

namespace kb = murmex_keyboard::driver;
using murmex_keyboard::qv71640::audio::KeyboardAudioTarget;
using murmex_keyboard::qv71640::audio::Qv71640SubscriptionRegistry;

// ---- main-thread HID work ----

// Runs `job` (returning base::Result<T>) on the main thread and blocks the calling thread
// until its result; inline on the main thread. Callers wait on the blocking pool (never
// an async worker). The job's error comes back unchanged; the hand-over's own failures
// begin with the label ("<label> main-thread dispatch failed: ...", "<label> main-thread
// result failed: ..."), and a job not begun within the main-thread bound is withdrawn
// ("... result failed: timed out").
template <class F>
[[nodiscard]] std::invoke_result_t<F&> run_murmex_hid_on_main_thread(const AppHandle& app, std::string_view label,
                                                                     F job) {
  return run_on_main_thread_bounded_value(app, label, main_thread_wait_setting(app), std::move(job));
}

// The one lock around every HID enumeration (discovery, presence check, device look-up).
[[nodiscard]] std::mutex& murmex_hid_enumeration_lock();

// ---- device candidates ----

enum class MurmexKeyboardProtocolId : std::uint8_t { Zmk, Qv71640, AndroidTv, Unknown };
constexpr auto json_enum(base::json::Tag<MurmexKeyboardProtocolId>) {
  using namespace base::json;
  using P = MurmexKeyboardProtocolId;
  return enumeration<P>("MurmexKeyboardProtocolId", enumerator(P::Zmk, "zmk"), enumerator(P::Qv71640, "qv71640"),
                        enumerator(P::AndroidTv, "android_tv"), enumerator(P::Unknown, "unknown"));
}
// "Zmk", "Qv71640", "AndroidTv", "Unknown".
[[nodiscard]] std::string_view declaration_name(MurmexKeyboardProtocolId protocol) noexcept;

enum class MurmexTransport : std::uint8_t { Usb, Bluetooth, Unknown };
constexpr auto json_enum(base::json::Tag<MurmexTransport>) {
  using namespace base::json;
  using T = MurmexTransport;
  return enumeration<T>("MurmexTransport", enumerator(T::Usb, "usb"), enumerator(T::Bluetooth, "bluetooth"),
                        enumerator(T::Unknown, "unknown"));
}
// "Usb", "Bluetooth", "Unknown".
[[nodiscard]] std::string_view declaration_name(MurmexTransport transport) noexcept;

struct MurmexDeviceCapabilities {
  bool input_monitoring = false;
  bool keymap = false;
  bool lighting = false;
  bool battery = false;
  bool microphone = false;
  friend bool operator==(const MurmexDeviceCapabilities&, const MurmexDeviceCapabilities&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexDeviceCapabilities>) {
  using namespace base::json;
  using C = MurmexDeviceCapabilities;
  return record<C>("MurmexDeviceCapabilities", field("inputMonitoring", &C::input_monitoring),
                   field("keymap", &C::keymap), field("lighting", &C::lighting), field("battery", &C::battery),
                   field("microphone", &C::microphone));
}

struct MurmexKeyboardMicrophoneCapability {
  bool support = false;
  std::optional<std::string> uuid{};
  std::optional<std::string> service_uuid{};
  friend bool operator==(const MurmexKeyboardMicrophoneCapability&,
                         const MurmexKeyboardMicrophoneCapability&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexKeyboardMicrophoneCapability>) {
  using namespace base::json;
  using M = MurmexKeyboardMicrophoneCapability;
  return record<M>("MurmexKeyboardMicrophoneCapability", field("support", &M::support), field("uuid", &M::uuid),
                   field("serviceUuid", &M::service_uuid));
}

// One discovered device as the settings pages and every keyboard feature see it. The
// runtime handle (for a QV71640 keyboard its current HID path) is kept in memory only.
struct MurmexDeviceCandidate {
  std::string device_id{};
  std::string product{};
  std::optional<std::string> model_id{};
  MurmexKeyboardProtocolId protocol = MurmexKeyboardProtocolId::Unknown;
  std::string display_name{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> physical_device_id{};
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::uint16_t> usage_page{};
  std::optional<std::uint16_t> usage{};
  MurmexTransport transport = MurmexTransport::Unknown;
  bool configurable = false;
  std::optional<std::uint8_t> key_count{};
  bool supports_per_key_lighting = false;
  MurmexDeviceCapabilities capabilities{};
  MurmexKeyboardMicrophoneCapability microphone{};
  std::optional<std::string> runtime_handle{};  // not serialised
  friend bool operator==(const MurmexDeviceCandidate&, const MurmexDeviceCandidate&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexDeviceCandidate>) {
  using namespace base::json;
  using D = MurmexDeviceCandidate;
  return record<D>("MurmexDeviceCandidate", field("deviceId", &D::device_id), field("product", &D::product),
                   field("modelId", &D::model_id), field("protocol", &D::protocol),
                   field("displayName", &D::display_name), field("serialNumber", &D::serial_number),
                   field("physicalDeviceId", &D::physical_device_id), field("vendorId", &D::vendor_id),
                   field("productId", &D::product_id), field("usagePage", &D::usage_page), field("usage", &D::usage),
                   field("transport", &D::transport), field("configurable", &D::configurable),
                   field("keyCount", &D::key_count), field("supportsPerKeyLighting", &D::supports_per_key_lighting),
                   field("capabilities", &D::capabilities), field("microphone", &D::microphone));
}

enum class KeyboardAudioRoutingMode : std::uint8_t { Deferred, Inline, ConnectionPrepare };

// Usage page and usage of the first usages entry ("page:usage" in hexadecimal).
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> first_usage(
    const std::vector<std::string>& usages);
// None when the device has no usable identity (neither physical id nor serial, and not USB).
[[nodiscard]] std::optional<MurmexDeviceCandidate> candidate_from_keyboard_candidate(const kb::KeyboardCandidate& c);
// Converts, sorts by vendor, product and device id, removes repeated ids, logs.
[[nodiscard]] std::vector<MurmexDeviceCandidate> project_murmex_device_candidates(
    const std::vector<kb::KeyboardCandidate>& scanned);
// "auto", "usb:vvvv:pppp", "serial:<path>", "hid-path:<path>".
[[nodiscard]] std::string keyboard_target_label(const kb::KeyboardTarget& target);
void log_keyboard_candidate(std::string_view stage, std::size_t index, const kb::KeyboardCandidate& c);
void log_murmex_device_candidate(std::string_view stage, std::size_t index, const MurmexDeviceCandidate& c);

// One HID scan of every family under the enumeration lock. Blocking; run it through
// run_murmex_hid_on_main_thread ("Discover Murmex HID devices").
[[nodiscard]] base::Result<std::vector<kb::KeyboardCandidate>> scan_murmex_keyboard_candidates_blocking(
    const kb::KeyboardPlatform& platform);

// ---- the module's services and state ----

// Where keyboards and their microphone are reached.
struct MurmexDevicesOptions {
  // Null: the product's (hidapi, the Linux serial ports, centrals over BlueZ).
  const kb::KeyboardPlatform* keyboard = nullptr;
  // Empty members: the product's (hidapi, a central over BlueZ on the system bus,
  // the runtime's clock, a ledger of the module's own).
  murmex_keyboard::qv71640::audio::Qv71640AudioServices audio{};
  // Bluetooth LE scan window discovery grants the remote enrichment.
  std::chrono::milliseconds remote_scan_window{3000};
};

// The family drivers over one keyboard platform.
class KeyboardDrivers {
 public:
  explicit KeyboardDrivers(const kb::KeyboardPlatform& platform);
  ~KeyboardDrivers();
  KeyboardDrivers(const KeyboardDrivers&) = delete;
  KeyboardDrivers& operator=(const KeyboardDrivers&) = delete;
  [[nodiscard]] const kb::KeyboardDriver& of(kb::KeyboardProtocol protocol) const;
  [[nodiscard]] const kb::KeyboardPlatform& platform() const noexcept { return platform_; }

 private:
  kb::KeyboardPlatform platform_;
  std::unique_ptr<kb::KeyboardDriver> zmk_;
  std::unique_ptr<kb::KeyboardDriver> qv71640_;
  std::unique_ptr<kb::KeyboardDriver> android_tv_;
};

// Managed state of the module.
struct MurmexDevicesState {
  std::shared_ptr<KeyboardDrivers> drivers;
  std::chrono::milliseconds remote_scan_window{3000};
  // Keeps the product's microphone services alive (a ledger and a central manager).
  std::shared_ptr<void> audio_keepalive;
  // The keyboard microphone's central manager (the product's or the one given).
  std::shared_ptr<murmex_keyboard::qv71640::audio::SharedCentralManager> audio_central;
};
[[nodiscard]] MurmexDevicesState& devices_state(const AppHandle& app);

namespace bluetooth_entry {
// What a central's state means on Linux, for the start-up service entry "bluetooth_le".
[[nodiscard]] std::string_view linux_cause(int state);
// Marks the entry with the central's state (ready at 5, pending at 0 and 1, failed
// otherwise) and again at every change, until the runtime stops.
void spawn(const AppHandle& app);
}  // namespace bluetooth_entry

// A keyboard-audio subscription state over `audio` (whose services outlive it): a new
// registry, new locks and the voice path's device management over them.
[[nodiscard]] std::shared_ptr<voice_input::keyboard_audio::KeyboardAudioSubscriptionState> make_keyboard_audio_state(
    const AppHandle& app, murmex_keyboard::qv71640::audio::Qv71640AudioServices audio);

// Manages the module's state and the keyboard-audio subscription state (registry,
// discovery and repair locks, and the device management of the voice path), unless
// they are managed already.
void manage_murmex_devices(const AppHandle& app, MurmexDevicesOptions options = {});

// ---- discovery ----

// One discovery run; see the routing modes. Holds the discovery lock until its routing
// has finished (in the background for the deferred mode). The discoveries nobody asked
// for (the status lights', the connection supervisor's) look only at connected remotes:
// a Bluetooth discovery every few seconds would disturb the user's Bluetooth audio and
// delay LE links, the keyboard microphone's among them.
[[nodiscard]] boost::asio::awaitable<base::Result<std::vector<MurmexDeviceCandidate>>> discover_murmex_devices_safe(
    AppHandle app, KeyboardAudioRoutingMode mode,
    murmex_keyboard::driver::RemoteSearch remotes = murmex_keyboard::driver::RemoteSearch::ConnectedAndNearby);

// ---- keyboard-audio routing ----

// The keyboard variant of the preferred input for a device.
using ForcedKeyboardAudioInput = app_settings::KeyboardAudioInput;

[[nodiscard]] bool is_verified_keyboard_microphone(const MurmexDeviceCandidate& c);
[[nodiscard]] base::Result<std::optional<KeyboardAudioTarget>> audio_target_from_devices(
    const std::vector<MurmexDeviceCandidate>& devices);
[[nodiscard]] base::Result<std::string> keyboard_audio_hid_path_for_device(const MurmexDeviceCandidate& c,
                                                                           std::string_view requested_uuid);
[[nodiscard]] std::optional<ForcedKeyboardAudioInput> forced_keyboard_audio_input(
    const std::vector<MurmexDeviceCandidate>& devices);
// set_forced_keyboard_audio_input, then marks routing initialised; "synchronize keyboard
// audio routing: <cause>".
[[nodiscard]] base::Status publish_forced_keyboard_audio_input(const AppHandle& app,
                                                               std::optional<ForcedKeyboardAudioInput> forced);
[[nodiscard]] boost::asio::awaitable<base::Status> sync_from_discovery(AppHandle app,
                                                                       std::vector<MurmexDeviceCandidate> devices);
[[nodiscard]] boost::asio::awaitable<base::Status> synchronize_keyboard_audio_routing(
    AppHandle app, std::vector<MurmexDeviceCandidate> devices, std::optional<ForcedKeyboardAudioInput> forced,
    bool publish);
// Restores the microphone of the QV71640 Bluetooth keyboard of `target`; true when changed.
bool recover_qv71640_microphone_from_target(MurmexDeviceCandidate& c, const KeyboardAudioTarget& target,
                                            bool retained_before_scan);
[[nodiscard]] boost::asio::awaitable<bool> has_active_input(AppHandle app);
[[nodiscard]] boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice(AppHandle app);
[[nodiscard]] boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice(AppHandle app);

// ---- connection supervisor ----

namespace audio_connection_supervisor {
// True when a QV71640 keyboard over Bluetooth (28E9:3000) is listed. Blocking: waits for
// the enumeration lock.
[[nodiscard]] base::Result<bool> scan_connected_qv71640_hid_blocking(const kb::KeyboardPlatform& platform);
// The supervisor loop; never ends on its own.
[[nodiscard]] boost::asio::awaitable<void> run(AppHandle app);
// Starts the loop as a detached task on the application's runtime; returns at once.
void spawn(const AppHandle& app);
}  // namespace audio_connection_supervisor

// The module: its state, the discovery, configuration and keymap commands, and the
// "keyboard_audio_supervisor" set-up step. Register it before the voice session module.
void register_murmex_devices_module(AppOptions& options, MurmexDevicesOptions devices = {});

}  // namespace app_lib::murmex_devices
