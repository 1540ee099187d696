// Keyboard lighting: the colours of the first three keys written to a keyboard (per-key
// custom entries and one main-lighting update on a QV71640, single-key writes elsewhere),
// the persistent backlight switch, the QV71640 main effect and idle-backlight timeout,
// the choice of the keyboard that background lighting goes to with its 30-second device
// list, and their commands. Log tag "[MurmexKeyboard]".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/murmex_devices/devices.h"
#include "app_lib/murmex_devices/model.h"
#include "base/runtime/clock.h"
#include "base/runtime/mutex.h"
#include "murmex_keyboard/qv71640/hid/client.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::murmex_devices {

using model::MurmexLightingApplyPhase;
using model::MurmexLightingIntent;
using model::MurmexLightingMode;
using murmex_keyboard::qv71640::hid::Qv71640CustomLightingWrite;

// One colour to write; the two indexes are always equal.
struct MurmexLightingRgbWrite {
  std::uint8_t profile_key_index = 0;
  std::uint8_t device_key_index = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const MurmexLightingRgbWrite&, const MurmexLightingRgbWrite&) = default;
};

struct MurmexBacklightSettings {
  bool enabled = false;
  friend bool operator==(const MurmexBacklightSettings&, const MurmexBacklightSettings&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexBacklightSettings>) {
  using namespace base::json;
  return record<MurmexBacklightSettings>("MurmexBacklightSettings",
                                         field("enabled", &MurmexBacklightSettings::enabled));
}

// The QV71640 main lighting as the settings pages show it.
struct MurmexQv71640LightingModeState {
  MurmexKeyboardProtocolId protocol = MurmexKeyboardProtocolId::Qv71640;
  bool enabled = false;
  std::uint8_t effect = 0;
  std::string effect_name{};
  std::string kind{};
  std::uint8_t brightness = 0;
  std::uint8_t speed = 0;
  std::uint8_t direction = 0;
  std::uint8_t color_mode = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::string color{};
  std::uint8_t color_index = 0;
  friend bool operator==(const MurmexQv71640LightingModeState&, const MurmexQv71640LightingModeState&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexQv71640LightingModeState>) {
  using namespace base::json;
  using S = MurmexQv71640LightingModeState;
  return record<S>("MurmexQv71640LightingModeState", field("protocol", &S::protocol), field("enabled", &S::enabled),
                   field("effect", &S::effect), field("effectName", &S::effect_name), field("kind", &S::kind),
                   field("brightness", &S::brightness), field("speed", &S::speed),
                   field("direction", &S::direction), field("colorMode", &S::color_mode), field("red", &S::red),
                   field("green", &S::green), field("blue", &S::blue), field("color", &S::color),
                   field("colorIndex", &S::color_index));
}

// The background-lighting device list of one application: the last discovery and when
// it ran. The async mutex is held across the discovery it starts, so concurrent callers
// share one. Managed state (created by manage_murmex_devices).
// A keyboard that refused a background write is left alone until `retry_at` (the wait
// doubles with each refusal, up to a minute); no discovery runs for a refusal, only for a
// device change (its node gone or taken by another device). A skip is logged when its
// reason changes, not once per status event.
// The latest write of each kind (runtime lighting, idle timeout) that was refused or
// skipped for a back-off is kept, and one task writes what is kept when the back-off
// ends; a newer request of the same kind replaces it, and one whose owner's request no
// longer stands is dropped.
struct RuntimeLightingDevices {
  base::rt::AsyncMutex lock;
  std::optional<std::pair<std::vector<MurmexDeviceCandidate>, base::rt::Clock::TimePoint>> cached;  // under `lock`
  // Held across one background write from its back-off check to its end, so that a kept
  // write and a newer request of its kind cannot overtake each other.
  base::rt::AsyncMutex write_lock;

  struct Refusal {
    std::string device_id;
    int count = 0;
    base::rt::Clock::TimePoint retry_at{};
  };
  struct KeptWrite {
    std::string what;          // the kind of write
    std::uint64_t request = 0;  // the request it stands for (see `requests`)
    std::function<boost::asio::awaitable<void>(std::uint64_t)> write;  // writes it again, as that request
    std::function<bool()> current;  // whether its owner's request still stands; empty: always
  };
  std::mutex state_mu;
  std::optional<Refusal> refusal;  // under state_mu
  std::string last_skip;           // the last skip logged (kind and reason), under state_mu
  std::map<std::string, std::uint64_t> requests;  // the latest request number of each kind, under state_mu
  std::vector<KeptWrite> kept;                   // at most one per kind, under state_mu
  bool replay_armed = false;                     // a task waits to write `kept`, under state_mu
};

// Held by every runtime-lighting write from its first device write to its end, so two
// lighting patterns never interleave on one keyboard.
[[nodiscard]] std::mutex& murmex_hid_lighting_pattern_lock();

// ---- pure parts ----

// "invalid Murmex lighting color: <text>" unless the text is a colour.
[[nodiscard]] base::Result<kb::KeyboardRgb> rgb_from_hex_color(std::string_view text);
// Keys 0, 1 and 2 only ("missing Murmex lighting key {}").
[[nodiscard]] base::Result<std::vector<MurmexLightingRgbWrite>> murmex_lighting_rgb_writes(
    const MurmexLightingIntent& intent);
// Metadata 0 for steady, 1 for flash.
[[nodiscard]] std::vector<Qv71640CustomLightingWrite> murmex_phase_lighting_writes(
    const std::vector<MurmexLightingRgbWrite>& writes, MurmexLightingApplyPhase phase);
// No metadata for mode off, 1 for blink, 0 otherwise.
[[nodiscard]] std::vector<Qv71640CustomLightingWrite> murmex_custom_lighting_writes(
    const std::vector<MurmexLightingRgbWrite>& writes, MurmexLightingMode mode);
// The QV71640 with per-key lighting and a HID identity that background lighting goes to:
// the selected one (directly or through a legacy identifier), else the first qualifying.
[[nodiscard]] std::optional<MurmexDeviceCandidate> runtime_lighting_device(
    const model::MurmexDeviceConfig& config, const std::vector<MurmexDeviceCandidate>& candidates);
[[nodiscard]] MurmexQv71640LightingModeState from_keyboard_state(const kb::KeyboardLightingState& state);

// ---- blocking device work (run on the blocking pool) ----

[[nodiscard]] base::Result<MurmexLightingIntent> apply_murmex_runtime_lighting_blocking(
    const KeyboardDrivers& drivers, MurmexDeviceCandidate candidate, model::MurmexDeviceConfig config,
    model::PetState pet_state, std::optional<MurmexLightingApplyPhase> phase);
// Switching off writes nothing (effect 18 may not be written).
[[nodiscard]] base::Result<MurmexBacklightSettings> apply_murmex_backlight_settings_blocking(
    const KeyboardDrivers& drivers, MurmexDeviceCandidate candidate, bool enabled);
// Effect 18 is refused before anything else.
[[nodiscard]] base::Result<MurmexQv71640LightingModeState> set_qv71640_lighting_mode_blocking(
    const KeyboardDrivers& drivers, MurmexDeviceCandidate candidate, std::uint8_t effect);
[[nodiscard]] base::Result<MurmexQv71640LightingModeState> read_qv71640_lighting_mode_blocking(
    const KeyboardDrivers& drivers, MurmexDeviceCandidate candidate);
// All three off-LED idle times set to `seconds`.
[[nodiscard]] base::Status set_qv71640_idle_backlight_timeout_blocking(const KeyboardDrivers& drivers,
                                                                       MurmexDeviceCandidate candidate,
                                                                       std::uint16_t seconds);

// ---- background lighting ----

// What one background lighting write puts on the keyboard.
struct RuntimeLighting {
  model::MurmexDeviceConfig config;
  model::PetState pet_state = model::PetState::kIdle;
  std::optional<MurmexLightingApplyPhase> phase;
};

// The one who asked for a background write, for the case that the keyboard is backed off
// and the write is kept: `current` says whether the request still stands (asked before
// the write is kept and again right before it is written; false drops it), and `now`
// gives what to write when the back-off ends, read at that moment (none: nothing now, and
// the kept write is dropped). Empty members: always current, and the write as first asked.
template <class W>
struct RuntimeWriteOwner {
  std::function<bool()> current;
  std::function<boost::asio::awaitable<std::optional<W>>()> now;
};

// The discovered devices, from the cache while it is under 30 s old.
[[nodiscard]] boost::asio::awaitable<base::Result<std::vector<MurmexDeviceCandidate>>> runtime_lighting_devices(
    AppHandle app);
// None when no keyboard qualifies (a warning names the source).
[[nodiscard]] boost::asio::awaitable<base::Result<std::optional<MurmexLightingIntent>>>
apply_murmex_lighting_to_runtime_device(AppHandle app, std::string source, model::MurmexDeviceConfig config,
                                        model::PetState pet_state, std::optional<MurmexLightingApplyPhase> phase,
                                        RuntimeWriteOwner<RuntimeLighting> owner = {});
// True when written, false when no keyboard qualifies.
[[nodiscard]] boost::asio::awaitable<base::Result<bool>> set_runtime_device_idle_backlight_timeout(
    AppHandle app, std::string source, std::uint16_t seconds, RuntimeWriteOwner<std::uint16_t> owner = {});

// apply_murmex_runtime_lighting, apply_murmex_backlight_settings, set_qv71640_lighting_mode,
// read_qv71640_lighting_mode.
void register_lighting_commands(ipc::CommandTable& table);

}  // namespace app_lib::murmex_devices
