// Application settings: interface locale, theme, sidebar visibility and the preferred
// audio input (with the keyboard input that keyboard-audio routing may force), their
// managed state, settings keys, commands and events.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::app_settings {

inline constexpr std::string_view kLocaleKey = "locale";
inline constexpr std::string_view kThemeKey = "theme";
inline constexpr std::string_view kSidebarShowDevicesKey = "sidebar_show_devices";
inline constexpr std::string_view kSidebarShowPetKey = "sidebar_show_pet";
inline constexpr std::string_view kPreferredAudioInputKey = "preferred_audio_input";
inline constexpr std::string_view kPreferredAudioInputChangedEvent = "preferred-audio-input-changed";

// Managed state, each behind its own mutex. Defaults hold until the set-up step reads
// the stored values.
struct Locale {
  std::mutex mu;
  std::string value = "en";
};
struct Theme {
  std::mutex mu;
  std::string value = "dark";
};
struct SidebarVisibility {
  bool show_devices = true;
  bool show_pet = true;
  friend bool operator==(const SidebarVisibility&, const SidebarVisibility&) = default;
};
struct SidebarState {
  std::mutex mu;
  SidebarVisibility value;
};

// {"showDevices": bool, "showPet": bool}
struct SidebarVisibilityDto {
  bool show_devices = true;
  bool show_pet = true;
  friend bool operator==(const SidebarVisibilityDto&, const SidebarVisibilityDto&) = default;
};
constexpr auto json_record(base::json::Tag<SidebarVisibilityDto>) {
  using namespace base::json;
  return record<SidebarVisibilityDto>("SidebarVisibilityDto", field("showDevices", &SidebarVisibilityDto::show_devices),
                                      field("showPet", &SidebarVisibilityDto::show_pet));
}

struct SystemAudioInput {
  std::string device_id;
  std::string label;
  friend bool operator==(const SystemAudioInput&, const SystemAudioInput&) = default;
};
constexpr auto json_record(base::json::Tag<SystemAudioInput>) {
  using namespace base::json;
  return record<SystemAudioInput>("System", field("deviceId", &SystemAudioInput::device_id),
                                  field("label", &SystemAudioInput::label));
}
struct KeyboardAudioInput {
  std::string device_id;
  std::string display_name;
  std::string peripheral_uuid;
  std::string service_uuid;
  friend bool operator==(const KeyboardAudioInput&, const KeyboardAudioInput&) = default;
};
constexpr auto json_record(base::json::Tag<KeyboardAudioInput>) {
  using namespace base::json;
  using K = KeyboardAudioInput;
  return record<K>("Keyboard", field("deviceId", &K::device_id), field("displayName", &K::display_name),
                   field("peripheralUuid", &K::peripheral_uuid), field("serviceUuid", &K::service_uuid));
}

// The user's preferred microphone: automatic (std::monostate), a system device or a
// keyboard. JSON tagged by "type": "automatic", "system", "keyboard".
using PreferredAudioInput = std::variant<std::monostate, SystemAudioInput, KeyboardAudioInput>;
constexpr auto json_union(base::json::Tag<PreferredAudioInput>) {
  using namespace base::json;
  return internally_tagged<PreferredAudioInput>("PreferredAudioInput", "type", alternative("automatic"),
                                                alternative("system"), alternative("keyboard"));
}
// The log form: `Automatic`, `System { device_id: "..", label: ".." }`, `Keyboard { .. }`.
[[nodiscard]] std::string describe(const PreferredAudioInput& input);
// An input without a device id counts as automatic.
[[nodiscard]] PreferredAudioInput normalize(PreferredAudioInput input);

// How keyboard-audio routing bends the preference: a forced keyboard input wins, else
// `automatic` makes the effective input automatic, else the stored preference applies.
struct AudioInputRoutingState {
  std::mutex mu;
  std::optional<KeyboardAudioInput> forced_keyboard;
  bool automatic = false;
  bool initialized = false;
};

[[nodiscard]] std::string get_locale(const AppHandle& app);
// "zh" for a request of two or more characters starting with "zh", else "en". Writes
// the key, then the managed state and the tray labels; a failed write changes nothing.
[[nodiscard]] base::Result<std::string> set_locale(const AppHandle& app, std::string_view requested);
[[nodiscard]] std::string get_theme(const AppHandle& app);
// "dark", "light" and "system" as they are, anything else "dark".
[[nodiscard]] base::Result<std::string> set_theme(const AppHandle& app, std::string_view requested);
[[nodiscard]] SidebarVisibility get_sidebar_visibility(const AppHandle& app);
// Writes sidebar_show_devices, then sidebar_show_pet, then the managed state; a failed
// second write leaves the first in place and the managed state unchanged.
[[nodiscard]] base::Result<SidebarVisibilityDto> set_sidebar_visibility(const AppHandle& app, bool show_devices,
                                                                        bool show_pet);

// The effective input: forced keyboard, else automatic when routing says so, else the
// stored preference (normalised; missing or unreadable gives automatic). Never fails.
[[nodiscard]] PreferredAudioInput get_preferred_audio_input(const AppHandle& app);
// Writes the preference, sends "preferred-audio-input-changed" with the effective
// input and returns it. A failed write changes nothing.
[[nodiscard]] base::Result<PreferredAudioInput> set_preferred_audio_input(const AppHandle& app,
                                                                          const PreferredAudioInput& requested);
// Forces (or, with nullopt, releases) a keyboard input; sends the change event when the
// effective input changed. Error: "forced keyboard audio input must use keyboard identity".
[[nodiscard]] base::Result<PreferredAudioInput> set_forced_keyboard_audio_input(
    const AppHandle& app, const std::optional<PreferredAudioInput>& input);
// Whether keyboard-audio routing has said so since start; routing calls the setter.
[[nodiscard]] bool keyboard_audio_routing_initialized(const AppHandle& app);
void mark_keyboard_audio_routing_initialized(const AppHandle& app);

// Registers the managed state objects above with their defaults.
void manage_defaults(const AppHandle& app);
// Set-up steps: read the stored locale and sidebar switches / the stored theme.
void load_locale_and_sidebar(const AppHandle& app);
void load_theme(const AppHandle& app);
// get_locale, set_locale {locale}, get_theme, set_theme {theme}, get_sidebar_visibility,
// set_sidebar_visibility {showDevices, showPet}, get_preferred_audio_input,
// set_preferred_audio_input {input}.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::app_settings
