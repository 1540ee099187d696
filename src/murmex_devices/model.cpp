// Key actions and bindings, lighting and the device configuration: their JSON forms,
// defaults and normalisation.
#include "app_lib/murmex_devices/model.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "base/debug_quoted.h"
#include "base/text.h"
#include "murmex_keyboard/semantic.h"

namespace app_lib::murmex_devices::model {

using Json = base::json::Value;

std::string default_murmex_product() { return "Murmex"; }

std::size_t key_count_for_model(std::string_view model_id) { return model_id == kQv71640ModelId ? 82 : 3; }

// ---- key actions ----

namespace {

constexpr std::array<std::string_view, 6> kActionTypes = {"key", "chord", "activate", "confirm", "cancel", "disabled"};

bool has_content(MurmexKeyAction::Kind kind) {
  return kind == MurmexKeyAction::Kind::Key || kind == MurmexKeyAction::Kind::Chord;
}

base::Result<MurmexKeyAction> action_from_parts(const Json& type, const Json* value) {
  if (!type.is_string()) return base::fail(base::json::invalid_type(type, "a string"));
  const auto name = type.get<std::string>();
  const auto at = std::find(kActionTypes.begin(), kActionTypes.end(), name);
  if (at == kActionTypes.end()) return base::fail(base::json::unknown_variant(name, kActionTypes));
  const auto kind = static_cast<MurmexKeyAction::Kind>(at - kActionTypes.begin());
  if (!has_content(kind)) return MurmexKeyAction::of(kind);
  if (value == nullptr || value->is_null()) return base::fail("missing field `value`");
  if (kind == MurmexKeyAction::Kind::Key) {
    auto key = base::json::decode_value<std::string>(*value);
    if (!key) return std::unexpected(std::move(key.error()));
    return MurmexKeyAction::key(std::move(*key));
  }
  auto keys = base::json::decode_value<std::vector<std::string>>(*value);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return MurmexKeyAction::chord(std::move(*keys));
}

}  // namespace

base::Result<MurmexKeyAction> json_decode(base::json::Tag<MurmexKeyAction>, const Json& v) {
  if (v.is_array()) {
    if (v.size() != 2) return base::fail(fmt::format("invalid length {}, expected tuple of 2 elements", v.size()));
    return action_from_parts(v[0], &v[1]);
  }
  if (!v.is_object()) return base::fail(base::json::invalid_type(v, "adjacently tagged enum MurmexKeyAction"));
  const auto type = v.find("type");
  if (type == v.end()) return base::fail("missing field `type`");
  const auto value = v.find("value");
  return action_from_parts(*type, value == v.end() ? nullptr : &*value);
}

Json json_encode(const MurmexKeyAction& action) {
  Json out = Json::object();
  out["type"] = std::string(kActionTypes[static_cast<std::size_t>(action.kind)]);
  if (action.kind == MurmexKeyAction::Kind::Key) {
    out["value"] = action.keys.empty() ? std::string() : action.keys.front();
  } else if (action.kind == MurmexKeyAction::Kind::Chord) {
    out["value"] = action.keys;
  }
  return out;
}

std::string debug_form(const MurmexKeyAction& action) {
  static constexpr std::array<std::string_view, 6> kNames = {"Key", "Chord", "Activate", "Confirm", "Cancel",
                                                              "Disabled"};
  const auto name = kNames[static_cast<std::size_t>(action.kind)];
  if (!has_content(action.kind)) return std::string(name);
  std::string out = std::string(name) + "(";
  if (action.kind == MurmexKeyAction::Kind::Chord) out += "[";
  for (std::size_t i = 0; i < action.keys.size(); ++i) {
    if (i > 0) out += ", ";
    base::text::append_debug_quoted(out, action.keys[i]);
  }
  if (action.kind == MurmexKeyAction::Kind::Chord) out += "]";
  return out + ")";
}

bool is_single_key_only(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 7> kSingle = {"Fn",        "Mute",      "VolumeUp",     "VolumeDown",
                                                              "PlayPause", "NextTrack", "PreviousTrack"};
  return std::find(kSingle.begin(), kSingle.end(), name) != kSingle.end();
}

namespace {
constexpr std::array<std::string_view, 8> kChordModifiers = {"LeftControl", "LeftMeta",  "RightControl",
                                                             "RightMeta",   "LeftAlt",   "RightAlt",
                                                             "LeftShift",   "RightShift"};
}  // namespace

bool is_chord_modifier_key(std::string_view name) noexcept {
  return std::find(kChordModifiers.begin(), kChordModifiers.end(), name) != kChordModifiers.end();
}

std::vector<MurmexKeyBinding> default_bindings_for_mode(MurmexKeyMode mode, std::size_t key_count) {
  using K = MurmexKeyAction::Kind;
  const std::array<MurmexKeyAction, 3> base =
      mode == MurmexKeyMode::Keymap
          ? std::array<MurmexKeyAction, 3>{MurmexKeyAction::key("F13"), MurmexKeyAction::key("F14"),
                                           MurmexKeyAction::key("F15")}
          : std::array<MurmexKeyAction, 3>{MurmexKeyAction::of(K::Activate), MurmexKeyAction::of(K::Confirm),
                                           MurmexKeyAction::of(K::Cancel)};
  std::vector<MurmexKeyBinding> out;
  out.reserve(key_count);
  for (std::size_t k = 0; k < key_count && k < 256; ++k) {
    out.push_back({static_cast<std::uint8_t>(k), k < base.size() ? base[k] : MurmexKeyAction::disabled()});
  }
  return out;
}

MurmexKeyBinding classic_key_binding(MurmexKeyBinding binding) {
  if (binding.key_index >= kClassicKeys.size() || binding.action.kind != MurmexKeyAction::Kind::Key ||
      binding.action.keys.size() != 1) {
    return binding;
  }
  const auto name = base::text::trim(binding.action.keys.front());
  for (std::size_t slot = 0; slot < kPageClassicKeys.size(); ++slot) {
    if (base::text::equals_ignore_ascii_case(name, kPageClassicKeys[slot])) {
      binding.action.keys.front() = std::string(kClassicKeys[slot]);
      break;
    }
  }
  return binding;
}

std::optional<MurmexKeyAction> normalize_keymap_action(MurmexKeyAction action) {
  using K = MurmexKeyAction::Kind;
  switch (action.kind) {
    case K::Activate:
    case K::Confirm:
    case K::Cancel: return std::nullopt;
    case K::Disabled: return MurmexKeyAction::disabled();
    case K::Key:
    case K::Chord: break;
  }
  std::vector<std::string> names;
  for (const auto& raw : action.keys) {
    if (auto name = murmex_keyboard::semantic::normalized_keymap_key(raw)) names.push_back(std::move(*name));
  }
  if (names.empty()) return std::nullopt;
  std::erase(names, "Disabled");
  if (names.empty()) return MurmexKeyAction::disabled();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (is_single_key_only(*it)) return MurmexKeyAction::key(*it);
  }
  std::vector<std::string> result;
  for (const auto modifier : kChordModifiers) {
    if (std::find(names.begin(), names.end(), modifier) != names.end()) result.emplace_back(modifier);
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!is_chord_modifier_key(*it)) {
      result.push_back(*it);
      break;
    }
  }
  if (result.size() == 1) return MurmexKeyAction::key(std::move(result.front()));
  return MurmexKeyAction::chord(std::move(result));
}

std::optional<MurmexKeyAction> normalize_action_for_mode(MurmexKeyAction action, MurmexKeyMode mode) {
  if (mode == MurmexKeyMode::Keymap) return normalize_keymap_action(std::move(action));
  if (has_content(action.kind)) return std::nullopt;
  return action;
}

std::vector<MurmexKeyBinding> normalize_bindings(std::string_view model_id, MurmexKeyMode mode,
                                                 std::vector<MurmexKeyBinding> bindings) {
  auto out = default_bindings_for_mode(mode, key_count_for_model(model_id));
  for (auto& binding : out) {
    const auto first = std::find_if(bindings.begin(), bindings.end(),
                                    [&](const MurmexKeyBinding& b) { return b.key_index == binding.key_index; });
    if (first == bindings.end()) continue;
    if (auto action = normalize_action_for_mode(std::move(first->action), mode)) binding.action = std::move(*action);
  }
  return out;
}

base::Result<std::vector<MurmexKeyBinding>> normalize_keymap_write_bindings(std::string_view model_id,
                                                                            std::size_t key_count,
                                                                            std::vector<MurmexKeyBinding> bindings) {
  if (model_id == kQv71640ModelId) {
    key_count = 82;
  } else if (model_id == kZmkModelId) {
    key_count = 3;
  }
  std::vector<MurmexKeyBinding> out;
  for (auto& binding : bindings) {
    if (binding.key_index >= key_count) {
      return base::fail(fmt::format("Murmex key index out of range: {} >= {}", binding.key_index, key_count));
    }
    auto action = normalize_keymap_action(std::move(binding.action));
    if (!action) return base::fail(fmt::format("unsupported Murmex keymap action for key {}", binding.key_index));
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const MurmexKeyBinding& b) { return b.key_index == binding.key_index; });
    if (same != out.end()) {
      same->action = std::move(*action);
    } else {
      out.push_back({binding.key_index, std::move(*action)});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MurmexKeyBinding& a, const MurmexKeyBinding& b) { return a.key_index < b.key_index; });
  return out;
}

// ---- lighting ----

namespace {

constexpr std::array<PetState, 4> kStateOrder = {PetState::kIdle, PetState::kListening, PetState::kBusy,
                                                 PetState::kPending};

std::string default_state_color(PetState state) {
  switch (state) {
    case PetState::kIdle: return "#20c8bd";
    case PetState::kBusy: return "#f8fafc";
    case PetState::kListening:
    case PetState::kPending: return "#f59e0b";
  }
  return "#20c8bd";
}

constexpr std::array<std::string_view, 3> kDefaultKeyColors = {"#00ff00", "#ffd700", "#cc0000"};

const MurmexPetStateColor* first_for(const std::vector<MurmexPetStateColor>& list, PetState state) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const MurmexPetStateColor& c) { return c.state == state; });
  return it == list.end() ? nullptr : &*it;
}

// The lighting section as read: every key but mode and brightness may be missing.
struct LightingWire {
  MurmexLightingMode mode = MurmexLightingMode::Static;
  std::uint8_t brightness = 0;
  std::optional<std::uint8_t> effect{};
  std::optional<std::string> static_color{};
  std::optional<std::uint8_t> preview_flash_speed{};
  std::optional<std::uint64_t> preview_flash_duration_seconds{};
  std::optional<std::uint64_t> preview_flash_count{};
  std::optional<std::vector<MurmexPetStateColor>> pet_state_colors{};
  std::optional<std::vector<MurmexKeyLightingConfig>> key_colors{};
};
constexpr auto json_record(base::json::Tag<LightingWire>) {
  using namespace base::json;
  using W = LightingWire;
  return record<W>("MurmexLightingConfig", field("mode", &W::mode), field("brightness", &W::brightness),
                   field("effect", &W::effect), field("staticColor", &W::static_color),
                   field("previewFlashSpeed", &W::preview_flash_speed),
                   field("previewFlashDurationSeconds", &W::preview_flash_duration_seconds),
                   field("previewFlashCount", &W::preview_flash_count),
                   field("petStateColors", &W::pet_state_colors), field("keyColors", &W::key_colors));
}

}  // namespace

std::string default_static_color() { return "#20c8bd"; }

std::vector<MurmexPetStateColor> default_pet_state_colors() {
  std::vector<MurmexPetStateColor> out;
  for (const auto state : kStateOrder) out.push_back({state, default_state_color(state)});
  return out;
}

std::vector<MurmexKeyLightingConfig> default_key_lighting_colors(const std::string& /*static_color*/,
                                                                 const std::vector<MurmexPetStateColor>& states) {
  std::vector<MurmexKeyLightingConfig> out;
  for (std::uint8_t k = 0; k < kDefaultKeyColors.size(); ++k) {
    MurmexKeyLightingConfig key{k, std::string(kDefaultKeyColors[k]), {}};
    for (const auto state : kStateOrder) {
      const auto* own = first_for(states, state);
      key.pet_state_colors.push_back({state, own ? own->color : default_state_color(state)});
    }
    out.push_back(std::move(key));
  }
  return out;
}

base::Result<MurmexLightingConfig> json_decode(base::json::Tag<MurmexLightingConfig>, const Json& v) {
  auto wire = base::json::decode_value<LightingWire>(v);
  if (!wire) return std::unexpected(std::move(wire.error()));
  MurmexLightingConfig out;
  out.mode = wire->mode;
  out.brightness = wire->brightness;
  out.effect = wire->effect;
  out.static_color = wire->static_color.value_or(default_static_color());
  out.preview_flash_speed = wire->preview_flash_speed.value_or(2);
  out.preview_flash_duration_seconds = wire->preview_flash_duration_seconds;
  out.preview_flash_count = wire->preview_flash_count;
  out.pet_state_colors = wire->pet_state_colors ? std::move(*wire->pet_state_colors) : default_pet_state_colors();
  out.key_colors = wire->key_colors ? std::move(*wire->key_colors) : std::vector<MurmexKeyLightingConfig>{};
  return out;
}

Json json_encode(const MurmexLightingConfig& config) {
  Json out = Json::object();
  out["mode"] = base::json::encode_value(config.mode);
  out["brightness"] = config.brightness;
  if (config.effect) out["effect"] = *config.effect;
  out["staticColor"] = config.static_color;
  out["previewFlashSpeed"] = config.preview_flash_speed;
  out["petStateColors"] = base::json::encode_value(config.pet_state_colors);
  out["keyColors"] = base::json::encode_value(config.key_colors);
  return out;
}

std::optional<std::string> normalize_hex_color(std::string_view text) {
  const std::string_view trimmed = base::text::trim(text);
  if (trimmed.size() != 7 || trimmed[0] != '#') return std::nullopt;
  std::string out = "#";
  for (const char c : trimmed.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

MurmexLightingConfig normalize_lighting(MurmexLightingConfig lighting, std::size_t key_count) {
  std::vector<MurmexPetStateColor> states;
  for (const auto state : kStateOrder) {
    const auto* first = first_for(lighting.pet_state_colors, state);
    auto color = first ? normalize_hex_color(first->color) : std::nullopt;
    states.push_back({state, color.value_or(default_state_color(state))});
  }
  lighting.pet_state_colors = states;
  lighting.static_color = normalize_hex_color(lighting.static_color).value_or(default_static_color());
  if (lighting.effect && *lighting.effect > 18) lighting.effect.reset();
  lighting.brightness = std::min<std::uint8_t>(lighting.brightness, 100);
  if (lighting.mode == MurmexLightingMode::PetState) lighting.mode = MurmexLightingMode::Static;
  lighting.preview_flash_speed = 2;
  lighting.preview_flash_duration_seconds.reset();
  lighting.preview_flash_count.reset();

  auto keys = default_key_lighting_colors(lighting.static_color, states);
  for (auto& entry : lighting.key_colors) {
    if (entry.key_index >= key_count) continue;
    MurmexKeyLightingConfig key{entry.key_index, {}, {}};
    auto own = entry.static_color ? normalize_hex_color(*entry.static_color) : std::nullopt;
    key.static_color = own ? *own
                           : (entry.key_index < kDefaultKeyColors.size() ? std::string(kDefaultKeyColors[entry.key_index])
                                                                         : lighting.static_color);
    for (const auto state : kStateOrder) {
      const auto* first = first_for(entry.pet_state_colors, state);
      auto color = first ? normalize_hex_color(first->color) : std::nullopt;
      key.pet_state_colors.push_back({state, color ? *color : first_for(states, state)->color});
    }
    auto same = std::find_if(keys.begin(), keys.end(),
                             [&](const MurmexKeyLightingConfig& k) { return k.key_index == key.key_index; });
    if (same != keys.end()) {
      *same = std::move(key);
    } else {
      keys.push_back(std::move(key));
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const MurmexKeyLightingConfig& a, const MurmexKeyLightingConfig& b) {
    return a.key_index < b.key_index;
  });
  lighting.key_colors = std::move(keys);
  return lighting;
}

// ---- device configuration ----

MurmexDeviceConfig normalize_config(MurmexDeviceConfig config) {
  if (base::text::trim(config.model_id).empty()) config.model_id = std::string(kZmkModelId);
  const std::size_t key_count = key_count_for_model(config.model_id);
  config.key_bindings = normalize_bindings(config.model_id, config.key_mode, std::move(config.key_bindings));
  config.lighting = normalize_lighting(std::move(config.lighting), key_count);
  if (config.selected_device_id) {
    std::string trimmed(base::text::trim(*config.selected_device_id));
    if (trimmed.empty()) {
      config.selected_device_id.reset();
    } else {
      config.selected_device_id = std::move(trimmed);
    }
  }
  if (base::text::trim(config.product).empty()) config.product = default_murmex_product();
  return config;
}

std::string key_lighting_color(const MurmexLightingConfig& lighting, std::size_t key_index, PetState /*pet_state*/,
                               MurmexLightingMode effective_mode) {
  if (effective_mode == MurmexLightingMode::Off) return "#000000";
  const auto it = std::find_if(lighting.key_colors.begin(), lighting.key_colors.end(),
                               [&](const MurmexKeyLightingConfig& k) { return k.key_index == key_index; });
  if (it != lighting.key_colors.end() && it->static_color) {
    if (auto own = normalize_hex_color(*it->static_color)) return *own;
  }
  return normalize_hex_color(lighting.static_color).value_or(default_static_color());
}

MurmexLightingIntent lighting_intent(const MurmexDeviceConfig& config, PetState pet_state) {
  MurmexLightingIntent intent;
  intent.mode = config.lighting.mode == MurmexLightingMode::PetState ? MurmexLightingMode::Static
                                                                     : config.lighting.mode;
  intent.brightness = config.lighting.brightness;
  intent.pet_state = pet_state;
  const MurmexKeyLightEffect effect = intent.mode == MurmexLightingMode::Blink ? MurmexKeyLightEffect::Blink
                                      : intent.mode == MurmexLightingMode::Off ? MurmexKeyLightEffect::Off
                                                                               : MurmexKeyLightEffect::Solid;
  const std::size_t key_count = key_count_for_model(config.model_id);
  for (std::size_t k = 0; k < key_count; ++k) {
    intent.keys.push_back(
        {static_cast<std::uint8_t>(k), key_lighting_color(config.lighting, k, pet_state, intent.mode), effect});
  }
  return intent;
}

}  // namespace app_lib::murmex_devices::model
