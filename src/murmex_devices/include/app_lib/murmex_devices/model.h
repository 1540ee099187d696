// The saved keyboard configuration and its vocabulary: key modes, key actions and
// bindings with their normalisation, the lighting section with its colour rules and
// the lighting intent of one pet state, and the device configuration record. Pure data
// and pure functions; the JSON forms are those the settings pages exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_protocol/pet.h"

namespace app_lib::murmex_devices::model {

using kivo_tovik_protocol::PetState;

inline constexpr std::string_view kQv71640ModelId = "QV71640-Veltrane";
inline constexpr std::string_view kZmkModelId = "Murmex-ZMK";
inline constexpr std::string_view kAndroidTvModelId = "Android-TV-Remote";
inline constexpr std::string_view kXiaomiRemoteModelId = "Xiaomi-Bluetooth-Remote-2-Pro";

// "Murmex".
[[nodiscard]] std::string default_murmex_product();
// 82 for "QV71640-Veltrane", otherwise 3.
[[nodiscard]] std::size_t key_count_for_model(std::string_view model_id);

// ---- keys ----

enum class MurmexKeyMode : std::uint8_t { Keymap, ControlPad };
constexpr auto json_enum(base::json::Tag<MurmexKeyMode>) {
  using namespace base::json;
  return enumeration<MurmexKeyMode>("MurmexKeyMode", enumerator(MurmexKeyMode::Keymap, "keymap"),
                                    enumerator(MurmexKeyMode::ControlPad, "control_pad"));
}

// One key's action. JSON {"type": ..., "value": ...}: "key" with a key name, "chord"
// with a list of names, "activate", "confirm", "cancel" and "disabled" without a value.
// Read in either key order, with a missing or null value for the four without content,
// or as a two-element array [type, value].
struct MurmexKeyAction {
  enum class Kind : std::uint8_t { Key, Chord, Activate, Confirm, Cancel, Disabled };
  Kind kind = Kind::Disabled;
  std::vector<std::string> keys{};  // Key: one name; Chord: the names; otherwise empty

  [[nodiscard]] static MurmexKeyAction key(std::string name) { return {Kind::Key, {std::move(name)}}; }
  [[nodiscard]] static MurmexKeyAction chord(std::vector<std::string> names) { return {Kind::Chord, std::move(names)}; }
  [[nodiscard]] static MurmexKeyAction of(Kind kind) { return {kind, {}}; }
  [[nodiscard]] static MurmexKeyAction disabled() { return {Kind::Disabled, {}}; }
  friend bool operator==(const MurmexKeyAction&, const MurmexKeyAction&) = default;
};
[[nodiscard]] base::Result<MurmexKeyAction> json_decode(base::json::Tag<MurmexKeyAction>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const MurmexKeyAction& action);
// The debug form of log lines and messages: Key("A"), Chord(["LeftControl", "A"]), Disabled.
[[nodiscard]] std::string debug_form(const MurmexKeyAction& action);

struct MurmexKeyBinding {
  std::uint8_t key_index = 0;
  MurmexKeyAction action{};
  friend bool operator==(const MurmexKeyBinding&, const MurmexKeyBinding&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexKeyBinding>) {
  using namespace base::json;
  return record<MurmexKeyBinding>("MurmexKeyBinding", field("keyIndex", &MurmexKeyBinding::key_index),
                                  field("action", &MurmexKeyBinding::action));
}

// Never part of a chord: "Fn", "Mute", "VolumeUp", "VolumeDown", "PlayPause", "NextTrack",
// "PreviousTrack".
[[nodiscard]] bool is_single_key_only(std::string_view name) noexcept;
// The eight chord modifiers.
[[nodiscard]] bool is_chord_modifier_key(std::string_view name) noexcept;

// F13, F14, F15 on keys 0-2 (keymap) or activate, confirm, cancel (control pad), then
// "disabled" up to `key_count`.
[[nodiscard]] std::vector<MurmexKeyBinding> default_bindings_for_mode(MurmexKeyMode mode, std::size_t key_count);
// The canonical keymap action, or none when `action` is no valid keymap action.
[[nodiscard]] std::optional<MurmexKeyAction> normalize_keymap_action(MurmexKeyAction action);
[[nodiscard]] std::optional<MurmexKeyAction> normalize_action_for_mode(MurmexKeyAction action, MurmexKeyMode mode);
// One binding per key of the model, in key order: the first valid input binding of each
// key, else the mode's default.
[[nodiscard]] std::vector<MurmexKeyBinding> normalize_bindings(std::string_view model_id, MurmexKeyMode mode,
                                                               std::vector<MurmexKeyBinding> bindings);
// The bindings of a device write: the last binding of each key wins, sorted by key; keys
// not named stay absent. Errors "Murmex key index out of range: {} >= {}" and
// "unsupported Murmex keymap action for key {}".
[[nodiscard]] base::Result<std::vector<MurmexKeyBinding>> normalize_keymap_write_bindings(
    std::string_view model_id, std::size_t key_count, std::vector<MurmexKeyBinding> bindings);

// The keys the classic keys 1, 2 and 3 (keys 0 to 2) send, for the global shortcuts that
// serve them. The pages write F20, F19 and F18 into the keyboard's keymap for them. On
// Linux the stock keymap (xkeyboard-config's evdev) gives F19's key no name, so no desktop
// sees it pressed, and F20's XF86AudioMicMute, which GNOME and KDE Plasma take as their
// microphone mute; there the classic keys are F16, F17 and F18 (XF86Launch7 to
// XF86Launch9), which neither desktop binds.
inline constexpr std::array<std::string_view, 3> kPageClassicKeys{"F20", "F19", "F18"};
#if defined(__linux__)
inline constexpr std::array<std::string_view, 3> kClassicKeys{"F16", "F17", "F18"};
#else
inline constexpr std::array<std::string_view, 3> kClassicKeys = kPageClassicKeys;
#endif
// A binding of key 0, 1 or 2 to one of the pages' classic keys (F20, F19, F18, in any
// letter case) as this machine's classic key of that slot; any other binding unchanged.
[[nodiscard]] MurmexKeyBinding classic_key_binding(MurmexKeyBinding binding);

// ---- lighting ----

enum class MurmexLightingMode : std::uint8_t { PetState, Static, Blink, Off };
constexpr auto json_enum(base::json::Tag<MurmexLightingMode>) {
  using namespace base::json;
  return enumeration<MurmexLightingMode>(
      "MurmexLightingMode", enumerator(MurmexLightingMode::PetState, "pet_state"),
      enumerator(MurmexLightingMode::Static, "static"), enumerator(MurmexLightingMode::Blink, "blink"),
      enumerator(MurmexLightingMode::Off, "off"));
}

enum class MurmexLightingApplyPhase : std::uint8_t { Steady, Flash };
constexpr auto json_enum(base::json::Tag<MurmexLightingApplyPhase>) {
  using namespace base::json;
  return enumeration<MurmexLightingApplyPhase>("MurmexLightingApplyPhase",
                                               enumerator(MurmexLightingApplyPhase::Steady, "steady"),
                                               enumerator(MurmexLightingApplyPhase::Flash, "flash"));
}

struct MurmexPetStateColor {
  PetState state = PetState::kIdle;
  std::string color{};
  friend bool operator==(const MurmexPetStateColor&, const MurmexPetStateColor&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexPetStateColor>) {
  using namespace base::json;
  return record<MurmexPetStateColor>("MurmexPetStateColor", field("state", &MurmexPetStateColor::state),
                                     field("color", &MurmexPetStateColor::color));
}

struct MurmexKeyLightingConfig {
  std::uint8_t key_index = 0;
  std::optional<std::string> static_color{};
  std::vector<MurmexPetStateColor> pet_state_colors{};
  friend bool operator==(const MurmexKeyLightingConfig&, const MurmexKeyLightingConfig&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexKeyLightingConfig>) {
  using namespace base::json;
  using K = MurmexKeyLightingConfig;
  return record<K>("MurmexKeyLightingConfig", field("keyIndex", &K::key_index),
                   field("staticColor", &K::static_color),
                   field("petStateColors", &K::pet_state_colors).defaulted());
}

// "#20c8bd".
[[nodiscard]] std::string default_static_color();
// idle, listening, busy, pending with their default colours.
[[nodiscard]] std::vector<MurmexPetStateColor> default_pet_state_colors();
[[nodiscard]] std::vector<MurmexKeyLightingConfig> default_key_lighting_colors(
    const std::string& static_color, const std::vector<MurmexPetStateColor>& pet_state_colors);

struct MurmexLightingConfig {
  MurmexLightingMode mode = MurmexLightingMode::Static;
  std::uint8_t brightness = 80;
  std::optional<std::uint8_t> effect{};
  std::string static_color = default_static_color();
  std::uint8_t preview_flash_speed = 2;
  std::optional<std::uint64_t> preview_flash_duration_seconds{};  // read, never written
  std::optional<std::uint64_t> preview_flash_count{};             // read, never written
  std::vector<MurmexPetStateColor> pet_state_colors = default_pet_state_colors();
  std::vector<MurmexKeyLightingConfig> key_colors = default_key_lighting_colors(default_static_color(),
                                                                                default_pet_state_colors());
  friend bool operator==(const MurmexLightingConfig&, const MurmexLightingConfig&) = default;
};
// Missing staticColor, previewFlashSpeed and petStateColors read as their defaults, a
// missing keyColors as an empty list; effect is written only when present.
[[nodiscard]] base::Result<MurmexLightingConfig> json_decode(base::json::Tag<MurmexLightingConfig>,
                                                             const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const MurmexLightingConfig& config);

enum class MurmexKeyLightEffect : std::uint8_t { Solid, Pulse, Blink, Off };
constexpr auto json_enum(base::json::Tag<MurmexKeyLightEffect>) {
  using namespace base::json;
  return enumeration<MurmexKeyLightEffect>(
      "MurmexKeyLightEffect", enumerator(MurmexKeyLightEffect::Solid, "solid"),
      enumerator(MurmexKeyLightEffect::Pulse, "pulse"), enumerator(MurmexKeyLightEffect::Blink, "blink"),
      enumerator(MurmexKeyLightEffect::Off, "off"));
}

struct MurmexKeyLight {
  std::uint8_t key_index = 0;
  std::string color{};
  MurmexKeyLightEffect effect = MurmexKeyLightEffect::Solid;
  friend bool operator==(const MurmexKeyLight&, const MurmexKeyLight&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexKeyLight>) {
  using namespace base::json;
  return record<MurmexKeyLight>("MurmexKeyLight", field("keyIndex", &MurmexKeyLight::key_index),
                                field("color", &MurmexKeyLight::color), field("effect", &MurmexKeyLight::effect));
}

struct MurmexLightingIntent {
  MurmexLightingMode mode = MurmexLightingMode::Static;
  std::uint8_t brightness = 0;
  PetState pet_state = PetState::kIdle;
  std::vector<MurmexKeyLight> keys{};
  friend bool operator==(const MurmexLightingIntent&, const MurmexLightingIntent&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexLightingIntent>) {
  using namespace base::json;
  using I = MurmexLightingIntent;
  return record<I>("MurmexLightingIntent", field("mode", &I::mode), field("brightness", &I::brightness),
                   field("petState", &I::pet_state), field("keys", &I::keys));
}

// Trimmed, exactly "#" and six ASCII hexadecimal digits: the lower-case form.
[[nodiscard]] std::optional<std::string> normalize_hex_color(std::string_view text);
// The lighting normalisation for `key_count` keys.
[[nodiscard]] MurmexLightingConfig normalize_lighting(MurmexLightingConfig lighting, std::size_t key_count);

// ---- device configuration ----

struct MurmexDeviceConfig {
  bool enabled = false;
  std::optional<std::string> selected_device_id{};
  std::string product = default_murmex_product();
  std::string model_id = std::string(kZmkModelId);
  MurmexKeyMode key_mode = MurmexKeyMode::Keymap;
  std::vector<MurmexKeyBinding> key_bindings = default_bindings_for_mode(MurmexKeyMode::Keymap, 3);
  MurmexLightingConfig lighting{};
  friend bool operator==(const MurmexDeviceConfig&, const MurmexDeviceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<MurmexDeviceConfig>) {
  using namespace base::json;
  using C = MurmexDeviceConfig;
  return record<C>("MurmexDeviceConfig", field("enabled", &C::enabled),
                   field("selectedDeviceId", &C::selected_device_id), field("product", &C::product).defaulted(),
                   field("modelId", &C::model_id), field("keyMode", &C::key_mode),
                   field("keyBindings", &C::key_bindings), field("lighting", &C::lighting));
}

inline constexpr std::string_view kDeviceConfigKey = "murmex_device_config";

[[nodiscard]] MurmexDeviceConfig normalize_config(MurmexDeviceConfig config);
// The colour of one key: "#000000" when off, else the key's own colour, else the
// section's static colour, else "#20c8bd".
[[nodiscard]] std::string key_lighting_color(const MurmexLightingConfig& lighting, std::size_t key_index,
                                             PetState pet_state, MurmexLightingMode effective_mode);
[[nodiscard]] MurmexLightingIntent lighting_intent(const MurmexDeviceConfig& config, PetState pet_state);

}  // namespace app_lib::murmex_devices::model
