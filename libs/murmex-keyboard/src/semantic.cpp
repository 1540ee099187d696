// Keymap semantics: the key table, chord normalisation and the binding conversions.
#include "murmex_keyboard/semantic.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.h"
#include "murmex_keyboard/zmk_studio/client.h"

namespace murmex_keyboard::semantic {
namespace {

struct KeyEntry {
  std::string_view name;
  std::uint32_t usage;
};

constexpr std::uint32_t kb(std::uint32_t id) { return 0x070000 | id; }
constexpr std::uint32_t consumer(std::uint32_t id) { return 0x0C0000 | id; }

// The USB HID usages of the key names (keyboard page 0x07, consumer page 0x0C).
constexpr KeyEntry kKeys[] = {
    {"A", kb(0x04)}, {"B", kb(0x05)}, {"C", kb(0x06)}, {"D", kb(0x07)}, {"E", kb(0x08)}, {"F", kb(0x09)},
    {"G", kb(0x0A)}, {"H", kb(0x0B)}, {"I", kb(0x0C)}, {"J", kb(0x0D)}, {"K", kb(0x0E)}, {"L", kb(0x0F)},
    {"M", kb(0x10)}, {"N", kb(0x11)}, {"O", kb(0x12)}, {"P", kb(0x13)}, {"Q", kb(0x14)}, {"R", kb(0x15)},
    {"S", kb(0x16)}, {"T", kb(0x17)}, {"U", kb(0x18)}, {"V", kb(0x19)}, {"W", kb(0x1A)}, {"X", kb(0x1B)},
    {"Y", kb(0x1C)}, {"Z", kb(0x1D)}, {"1", kb(0x1E)}, {"2", kb(0x1F)}, {"3", kb(0x20)}, {"4", kb(0x21)},
    {"5", kb(0x22)}, {"6", kb(0x23)}, {"7", kb(0x24)}, {"8", kb(0x25)}, {"9", kb(0x26)}, {"0", kb(0x27)},
    {"Enter", kb(0x28)}, {"Escape", kb(0x29)}, {"Backspace", kb(0x2A)}, {"Tab", kb(0x2B)}, {"Space", kb(0x2C)},
    {"Minus", kb(0x2D)}, {"Equal", kb(0x2E)}, {"LeftBracket", kb(0x2F)}, {"RightBracket", kb(0x30)},
    {"Backslash", kb(0x31)}, {"Semicolon", kb(0x33)}, {"Quote", kb(0x34)}, {"Grave", kb(0x35)},
    {"Comma", kb(0x36)}, {"Period", kb(0x37)}, {"Slash", kb(0x38)}, {"CapsLock", kb(0x39)},
    {"F1", kb(0x3A)}, {"F2", kb(0x3B)}, {"F3", kb(0x3C)}, {"F4", kb(0x3D)}, {"F5", kb(0x3E)}, {"F6", kb(0x3F)},
    {"F7", kb(0x40)}, {"F8", kb(0x41)}, {"F9", kb(0x42)}, {"F10", kb(0x43)}, {"F11", kb(0x44)}, {"F12", kb(0x45)},
    {"Home", kb(0x4A)}, {"PageUp", kb(0x4B)}, {"Delete", kb(0x4C)}, {"End", kb(0x4D)}, {"PageDown", kb(0x4E)},
    {"ArrowRight", kb(0x4F)}, {"ArrowLeft", kb(0x50)}, {"ArrowDown", kb(0x51)}, {"ArrowUp", kb(0x52)},
    {"F13", kb(0x68)}, {"F14", kb(0x69)}, {"F15", kb(0x6A)}, {"F16", kb(0x6B)}, {"F17", kb(0x6C)},
    {"F18", kb(0x6D)}, {"F19", kb(0x6E)}, {"F20", kb(0x6F)}, {"F21", kb(0x70)}, {"F22", kb(0x71)},
    {"F23", kb(0x72)}, {"F24", kb(0x73)}, {"LeftControl", kb(0xE0)}, {"LeftShift", kb(0xE1)},
    {"LeftAlt", kb(0xE2)}, {"LeftMeta", kb(0xE3)}, {"RightControl", kb(0xE4)}, {"RightShift", kb(0xE5)},
    {"RightAlt", kb(0xE6)}, {"RightMeta", kb(0xE7)}, {"NextTrack", consumer(0xB5)},
    {"PreviousTrack", consumer(0xB6)}, {"PlayPause", consumer(0xCD)}, {"Mute", consumer(0xE2)},
    {"VolumeUp", consumer(0xE9)}, {"VolumeDown", consumer(0xEA)},
};
static_assert(std::size(kKeys) == 100);

// Canonical chord order, with each modifier's ZMK and QV71640 bits.
struct Modifier {
  std::string_view name;
  std::uint8_t zmk_bit;
  std::uint8_t qv_bit;
};
constexpr Modifier kModifiers[] = {
    {"LeftControl", 0x01, 0x01}, {"LeftMeta", 0x08, 0x08},  {"RightControl", 0x10, 0x01}, {"RightMeta", 0x80, 0x08},
    {"LeftAlt", 0x04, 0x04},     {"RightAlt", 0x40, 0x04},  {"LeftShift", 0x02, 0x02},    {"RightShift", 0x20, 0x02},
};

constexpr std::string_view kSpecial[] = {"Fn", "Mute", "VolumeUp", "VolumeDown", "PlayPause", "NextTrack",
                                         "PreviousTrack"};

const Modifier* find_modifier(std::string_view name) {
  for (const Modifier& m : kModifiers) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

bool is_special(std::string_view name) {
  return std::find(std::begin(kSpecial), std::end(kSpecial), name) != std::end(kSpecial);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

// A normalised chord as an action: one name a key, several a chord, none disabled.
std::optional<KeyboardAction> action_from_chord(const std::vector<std::string>& names) {
  auto normalized = normalized_keymap_chord(names);
  if (!normalized) return std::nullopt;
  if (normalized->empty()) return KeyboardAction::disabled();
  if (normalized->size() == 1) return KeyboardAction::key(std::move(normalized->front()));
  return KeyboardAction::chord(std::move(*normalized));
}

}  // namespace

std::optional<std::uint32_t> key_usage(std::string_view name) noexcept {
  for (const KeyEntry& k : kKeys) {
    if (k.name == name) return k.usage;
  }
  return std::nullopt;
}

std::optional<std::string_view> key_name_for_usage(std::uint32_t usage) noexcept {
  for (const KeyEntry& k : kKeys) {
    if (k.usage == usage) return k.name;
  }
  return std::nullopt;
}

bool is_modifier(std::string_view name) noexcept { return find_modifier(name) != nullptr; }

bool is_supported_key(std::string_view name) noexcept {
  return name == "Fn" || name == "Disabled" || key_usage(name).has_value();
}

std::optional<std::string> normalized_keymap_key(std::string_view name) {
  const std::string_view trimmed = base::text::trim(name);
  if (!is_supported_key(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::vector<std::string>> normalized_keymap_chord(const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const auto& k : keys) {
    if (auto n = normalized_keymap_key(k)) names.push_back(std::move(*n));
  }
  if (names.empty()) return std::nullopt;
  std::erase(names, "Disabled");
  if (names.empty()) return std::vector<std::string>{};
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (is_special(*it)) return std::vector<std::string>{*it};
  }
  std::vector<std::string> out;
  for (const Modifier& m : kModifiers) {
    if (std::find(names.begin(), names.end(), m.name) != names.end()) out.emplace_back(m.name);
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!is_modifier(*it)) {
      out.push_back(*it);
      break;
    }
  }
  return out;
}

std::vector<std::string> qv71640_modifier_keys_from_bits(std::uint8_t bits) {
  // A set bit reads as the left-hand modifier.
  constexpr std::pair<std::uint8_t, std::string_view> kOrder[] = {
      {0x01, "LeftControl"}, {0x08, "LeftMeta"}, {0x04, "LeftAlt"}, {0x02, "LeftShift"}};
  std::vector<std::string> out;
  for (const auto& [bit, name] : kOrder) {
    if ((bits & bit) != 0) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> zmk_modifier_keys_from_bits(std::uint8_t bits) {
  std::vector<std::string> out;
  for (const Modifier& m : kModifiers) {
    if ((bits & m.zmk_bit) != 0) out.emplace_back(m.name);
  }
  return out;
}

std::optional<KeyboardAction> action_from_raw_binding(const KeyboardRawBinding& raw) {
  if (const auto* qv = std::get_if<Qv71640RawBinding>(&raw)) {
    switch (qv->kind) {
      case 0x00:
        return KeyboardAction::disabled();
      case 0x10: {
        const auto name = key_name_for_usage(kb(qv->data[1]));
        if (!name) return std::nullopt;
        auto chord = qv71640_modifier_keys_from_bits(qv->data[0]);
        chord.emplace_back(*name);
        return action_from_chord(chord);
      }
      case 0x20: {
        const auto name = key_name_for_usage(consumer(qv->data[0] + 256u * qv->data[1]));
        if (!name) return std::nullopt;
        return KeyboardAction::key(std::string(*name));
      }
      default:
        return std::nullopt;
    }
  }
  const auto& zmk = std::get<ZmkRawBinding>(raw);
  if (zmk.behavior_id < 0 || zmk.param2 != 0) return std::nullopt;
  const auto name = key_name_for_usage(zmk.param1 & 0xFFFFFFu);
  if (!name) return std::nullopt;
  auto chord = zmk_modifier_keys_from_bits(static_cast<std::uint8_t>(zmk.param1 >> 24));
  chord.emplace_back(*name);
  return action_from_chord(chord);
}

namespace {

base::Result<Qv71640RawBinding> qv71640_key(const std::string& name) {
  const auto usage = key_usage(name);
  if (!usage) return base::fail(fmt::format("unsupported keymap key for QV71640 write: {}", name));
  const auto id = static_cast<std::uint16_t>(*usage & 0xFFFF);
  switch (*usage >> 16) {
    case 0x07:
      return Qv71640RawBinding{0x10, {0x00, static_cast<std::uint8_t>(id)}};
    case 0x0C:
      return Qv71640RawBinding{0x20, {static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)}};
    default:
      return base::fail(fmt::format("unsupported HID usage for QV71640 write: 0x{:08x}", *usage));
  }
}

base::Result<ZmkRawBinding> zmk_key(const std::string& name, std::int32_t kp) {
  const auto usage = key_usage(name);
  if (!usage) return base::fail(fmt::format("unsupported keymap key for ZMK Studio write: {}", name));
  return ZmkRawBinding{kp, *usage, 0};
}

}  // namespace

base::Result<Qv71640RawBinding> qv71640_raw_binding_from_action(const KeyboardAction& action) {
  switch (action.kind) {
    case KeyboardAction::Kind::Disabled:
      return Qv71640RawBinding{0x00, {0, 0}};
    case KeyboardAction::Kind::Key:
      return qv71640_key(action.keys.empty() ? std::string() : action.keys.front());
    case KeyboardAction::Kind::Chord:
      break;
  }
  const auto names = normalized_keymap_chord(action.keys);
  if (!names) return base::fail("unsupported keymap chord for QV71640 write: " + quoted_list(action.keys));
  if (names->empty()) return Qv71640RawBinding{0x00, {0, 0}};
  if (names->size() == 1) return qv71640_key(names->front());
  const std::string& primary = names->back();
  const auto usage = key_usage(primary);
  if (!usage || (*usage >> 16) != 0x07) {
    return base::fail(fmt::format("unsupported primary key for QV71640 chord write: {}", primary));
  }
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const Modifier* m = find_modifier((*names)[i]);
    if (m == nullptr) return base::fail(fmt::format("unsupported modifier key for QV71640 chord write: {}", (*names)[i]));
    bits |= m->qv_bit;
  }
  return Qv71640RawBinding{0x10, {bits, static_cast<std::uint8_t>(*usage & 0xFF)}};
}

base::Result<ZmkRawBinding> zmk_raw_binding_from_action(const KeyboardAction& action, std::int32_t kp,
                                                        std::int32_t none) {
  switch (action.kind) {
    case KeyboardAction::Kind::Disabled:
      return ZmkRawBinding{none, 0, 0};
    case KeyboardAction::Kind::Key:
      return zmk_key(action.keys.empty() ? std::string() : action.keys.front(), kp);
    case KeyboardAction::Kind::Chord:
      break;
  }
  const auto names = normalized_keymap_chord(action.keys);
  if (!names) return base::fail("unsupported keymap chord for ZMK Studio write: " + quoted_list(action.keys));
  if (names->empty()) return ZmkRawBinding{none, 0, 0};
  if (names->size() == 1) return zmk_key(names->front(), kp);
  const std::string& primary = names->back();
  const auto usage = key_usage(primary);
  if (!usage || (*usage >> 16) != 0x07) {
    return base::fail(fmt::format("unsupported primary key for ZMK Studio chord write: {}", primary));
  }
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const Modifier* m = find_modifier((*names)[i]);
    if (m == nullptr) {
      return base::fail(fmt::format("unsupported modifier key for ZMK Studio chord write: {}", (*names)[i]));
    }
    bits |= m->zmk_bit;
  }
  return ZmkRawBinding{kp, *usage | (bits << 24), 0};
}

base::Result<std::pair<std::int32_t, std::int32_t>> resolve_zmk_standard_behavior_ids(
    zmk_studio::StudioRpcClient& client) {
  auto ids = client.list_behavior_ids();
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::optional<std::int32_t> kp;
  std::optional<std::int32_t> none;
  for (const std::uint32_t id : *ids) {
    auto details = client.get_behavior_details(id);
    if (!details) return base::fail(fmt::format("read ZMK behavior details {}: {}", id, details.error()));
    const std::string name = base::text::to_ascii_lower(base::text::trim(details->display_name()));
    const bool is_kp = name == "kp" || name == "&kp" || name == "keypress" || name == "key press";
    const bool is_none = name == "none" || name == "&none";
    if (is_kp || is_none) {
      if (details->id() > 0x7FFFFFFFu) return base::fail(fmt::format("ZMK behavior id out of range: {}", details->id()));
      (is_kp ? kp : none) = static_cast<std::int32_t>(details->id());
    }
    if (kp && none) return std::pair{*kp, *none};
  }
  if (!kp) return base::fail("ZMK behavior &kp was not found");
  return base::fail("ZMK behavior &none was not found");
}

}  // namespace murmex_keyboard::semantic
