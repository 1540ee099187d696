// Keymaps of the settings pages and the keyboard profiles: the app-side keymap record,
// the ZMK and QV71640 protocol adapters over the keyboard drivers with their fallback
// keymaps, the device look-up by identifier (legacy identifiers included), and the
// keymap read, keymap write and profile binding write commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/murmex_devices/devices.h"
#include "app_lib/murmex_devices/model.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::murmex_devices {

enum class MurmexKeymapSource : std::uint8_t { Device, Cache, Default };
constexpr auto json_enum(base::json::Tag<MurmexKeymapSource>) {
  using namespace base::json;
  using S = MurmexKeymapSource;
  return enumeration<S>("MurmexKeymapSource", enumerator(S::Device, "device"), enumerator(S::Cache, "cache"),
                        enumerator(S::Default, "default"));
}

struct MurmexKeyboardKeymap {
  std::string device_id{};
  std::string product{};
  std::string model_id{};
  MurmexKeyboardProtocolId protocol = MurmexKeyboardProtocolId::Unknown;
  MurmexKeymapSource source = MurmexKeymapSource::Default;
  bool writable = false;
  std::uint8_t key_count = 0;
  std::uint8_t layer = 0;
  std::vector<model::MurmexKeyBinding> key_bindings{};
  std::optional<std::string> message{};
  friend bool operator==(const MurmexKeyboardKeymap&, const MurmexKeyboardKeymap&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexKeyboardKeymap>) {
  using namespace base::json;
  using K = MurmexKeyboardKeymap;
  return record<K>("MurmexKeyboardKeymap", field("deviceId", &K::device_id), field("product", &K::product),
                   field("modelId", &K::model_id), field("protocol", &K::protocol), field("source", &K::source),
                   field("writable", &K::writable), field("keyCount", &K::key_count), field("layer", &K::layer),
                   field("keyBindings", &K::key_bindings), field("message", &K::message));
}

struct MurmexKeyboardProtocolCapabilities {
  std::optional<std::string> note{};
  bool keymap_read = false;
  bool keymap_write = false;
  bool per_key_lighting = false;
  std::size_t key_count = 0;
  std::size_t layer_count = 0;
  friend bool operator==(const MurmexKeyboardProtocolCapabilities&,
                         const MurmexKeyboardProtocolCapabilities&) = default;
};

// "Murmex-ZMK", "QV71640-Veltrane", "Android-TV-Remote", "Murmex-ZMK".
[[nodiscard]] std::string_view default_model_id(MurmexKeyboardProtocolId protocol) noexcept;

// The app-side keyboard protocol of one keyboard family. Stateless; every operation
// blocks on device input and output (run it on the blocking pool).
class MurmexKeyboardProtocol {
 public:
  virtual ~MurmexKeyboardProtocol() = default;
  [[nodiscard]] virtual MurmexKeyboardProtocolId id() const = 0;
  [[nodiscard]] virtual kb::KeyboardProtocol driver_protocol() const = 0;
  [[nodiscard]] virtual MurmexKeyboardProtocolCapabilities capabilities(const MurmexDeviceCandidate& c) const = 0;
  // Never fails: a device that cannot be read gives a fallback keymap.
  [[nodiscard]] virtual MurmexKeyboardKeymap read_keymap(const KeyboardDrivers& drivers,
                                                         const MurmexDeviceCandidate& c) const = 0;
  // The keymap read back after the write.
  [[nodiscard]] virtual base::Result<MurmexKeyboardKeymap> write_keymap(const KeyboardDrivers& drivers,
                                                                        const MurmexDeviceCandidate& c,
                                                                        const MurmexKeyboardKeymap& keymap) const = 0;
};

// The adapter of a protocol: ZMK and QV71640 have one, the others none.
[[nodiscard]] const MurmexKeyboardProtocol* protocol_adapter(MurmexKeyboardProtocolId protocol);

// ---- driver bridge ----

[[nodiscard]] base::Result<kb::KeyboardTarget> keyboard_target_from_device(const MurmexDeviceCandidate& c);
[[nodiscard]] base::Result<kb::KeyboardKeymap> read_driver_keymap(const KeyboardDrivers& drivers,
                                                                  const MurmexDeviceCandidate& c,
                                                                  kb::KeyboardProtocol protocol);
[[nodiscard]] base::Status write_driver_keymap_actions(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c,
                                                       kb::KeyboardProtocol protocol,
                                                       const MurmexKeyboardKeymap& keymap, bool save_last);
[[nodiscard]] MurmexKeyboardKeymap murmex_keymap_from_driver(const MurmexDeviceCandidate& c,
                                                             MurmexKeyboardProtocolId protocol,
                                                             std::string_view default_model,
                                                             const kb::KeyboardKeymap& keymap, bool writable,
                                                             std::optional<std::string> message);

// ---- device look-up and the commands ----

// Scans every family under the enumeration lock and picks the candidate with this
// identifier (or the one a legacy identifier names). Blocking; run it through
// run_murmex_hid_on_main_thread ("Find Murmex HID device"). Error "Murmex keyboard
// device not found: <id>".
[[nodiscard]] base::Result<MurmexDeviceCandidate> find_protocol_device(const kb::KeyboardPlatform& platform,
                                                                      std::string_view device_id);
// "vid:pid" (and any third part that is not a transport): the only candidate with
// those numbers.
[[nodiscard]] std::optional<MurmexDeviceCandidate> select_legacy_protocol_device(
    std::string_view device_id, const std::vector<MurmexDeviceCandidate>& candidates);

[[nodiscard]] base::Result<MurmexKeyboardKeymap> read_murmex_keymap_blocking(const KeyboardDrivers& drivers,
                                                                             const MurmexDeviceCandidate& c);
[[nodiscard]] base::Result<MurmexKeyboardKeymap> write_murmex_keymap_blocking(const KeyboardDrivers& drivers,
                                                                              const MurmexDeviceCandidate& c,
                                                                              const MurmexKeyboardKeymap& keymap);

struct MurmexKeyboardProfileKeymapWriteRequest {
  std::string device_id{};
  std::optional<std::uint8_t> layer{};
  std::vector<model::MurmexKeyBinding> key_bindings{};
};
constexpr auto json_record(base::json::Tag<MurmexKeyboardProfileKeymapWriteRequest>) {
  using namespace base::json;
  using R = MurmexKeyboardProfileKeymapWriteRequest;
  return record<R>("MurmexKeyboardProfileKeymapWriteRequest", field("deviceId", &R::device_id),
                   field("layer", &R::layer), field("keyBindings", &R::key_bindings));
}

[[nodiscard]] base::Result<MurmexKeyboardKeymap> write_keyboard_profile_keymap_bindings_blocking(
    const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c, std::uint8_t layer,
    std::vector<model::MurmexKeyBinding> bindings);

// The device of `device_id`, looked up on the main thread ("Find Murmex HID device")
// from the blocking pool; the look-up's error unchanged.
[[nodiscard]] boost::asio::awaitable<base::Result<MurmexDeviceCandidate>> look_up_murmex_device(AppHandle app,
                                                                                               std::string device_id);

// The bodies of the asynchronous commands.
[[nodiscard]] boost::asio::awaitable<base::Result<MurmexKeyboardKeymap>> read_murmex_keymap(AppHandle app,
                                                                                           std::string device_id);
[[nodiscard]] boost::asio::awaitable<base::Result<MurmexKeyboardKeymap>> write_murmex_keymap(
    AppHandle app, std::string device_id, MurmexKeyboardKeymap keymap);
[[nodiscard]] boost::asio::awaitable<base::Result<MurmexKeyboardKeymap>> write_keyboard_profile_keymap_bindings(
    AppHandle app, MurmexKeyboardProfileKeymapWriteRequest request);

// The saved configuration: the default when missing or unreadable, else normalised.
[[nodiscard]] model::MurmexDeviceConfig get_murmex_device_config(const AppHandle& app);
// Normalises and saves; the normalised configuration as saved.
[[nodiscard]] base::Result<model::MurmexDeviceConfig> set_murmex_device_config(const AppHandle& app,
                                                                               model::MurmexDeviceConfig config);
// The configuration describing `device` (enabled, selected, its product and model); not saved.
[[nodiscard]] model::MurmexDeviceConfig runtime_config_for_device(const MurmexDeviceCandidate& device,
                                                                  model::MurmexDeviceConfig config);

// discover_murmex_devices, get_murmex_device_config, set_murmex_device_config {config},
// read_murmex_keymap {deviceId}, write_murmex_keymap {deviceId, keymap},
// write_keyboard_profile_keymap_bindings {request}.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::murmex_devices
