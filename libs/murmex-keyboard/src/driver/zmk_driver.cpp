// The ZMK keyboard driver and its binding labels.
#include "murmex_keyboard/driver/zmk_driver.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "base/text.h"

namespace murmex_keyboard::driver {

using zmk_studio::StudioRpcClient;

namespace {

constexpr KeyboardCapabilities kZmkCapabilities{.input_monitoring = true, .keymap = true};

std::string_view keyboard_usage_name(std::uint16_t usage) {
  static constexpr std::string_view kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                                  "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  static constexpr std::string_view kDigits[] = {"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8", "N9"};
  static constexpr std::string_view kF[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  if (usage >= 4 && usage <= 29) return kLetters[usage - 4];
  if (usage >= 30 && usage <= 38) return kDigits[usage - 30];
  if (usage >= 58 && usage <= 69) return kF[usage - 58];
  switch (usage) {
    case 39: return "N0";
    case 40: return "ENTER";
    case 41: return "ESC";
    case 42: return "BSPC";
    case 43: return "TAB";
    case 44: return "SPACE";
    case 45: return "MINUS";
    case 46: return "EQUAL";
    case 47: return "LBKT";
    case 48: return "RBKT";
    case 49: return "BSLH";
    case 51: return "SEMI";
    case 52: return "SQT";
    case 53: return "GRAVE";
    case 54: return "COMMA";
    case 55: return "DOT";
    case 56: return "SLASH";
    case 57: return "CAPS";
    case 74: return "HOME";
    case 75: return "PG_UP";
    case 76: return "DEL";
    case 77: return "END";
    case 78: return "PG_DN";
    case 79: return "RIGHT";
    case 80: return "LEFT";
    case 81: return "DOWN";
    case 82: return "UP";
    case 224: return "LCTRL";
    case 225: return "LSHFT";
    case 226: return "LALT";
    case 227: return "LGUI";
    case 228: return "RCTRL";
    case 229: return "RSHFT";
    case 230: return "RALT";
    case 231: return "RGUI";
    default: return {};
  }
}

std::string_view consumer_usage_name(std::uint16_t usage) {
  switch (usage) {
    case 181: return "C_NEXT";
    case 182: return "C_PREV";
    case 183: return "C_STOP";
    case 205: return "C_PP";
    case 226: return "C_MUTE";
    case 233: return "C_VOL_UP";
    case 234: return "C_VOL_DN";
    default: return {};
  }
}

std::string behavior_code(const ::zmk::behaviors::GetBehaviorDetailsResponse& details, std::int32_t id) {
  const std::string_view trimmed = base::text::trim(details.display_name());
  if (trimmed.empty()) return fmt::format("behavior:{}", id);
  const std::string lower = base::text::to_ascii_lower(trimmed);
  struct Alias {
    std::string_view name;
    std::string_view code;
  };
  static constexpr Alias kAliases[] = {
      {"kp", "&kp"},     {"&kp", "&kp"},       {"keypress", "&kp"},        {"key press", "&kp"},
      {"mo", "&mo"},     {"&mo", "&mo"},       {"momentary layer", "&mo"}, {"tog", "&tog"},
      {"&tog", "&tog"},  {"toggle layer", "&tog"}, {"trans", "&trans"},    {"&trans", "&trans"},
      {"transparent", "&trans"}, {"none", "&none"}, {"&none", "&none"},
  };
  for (const Alias& a : kAliases) {
    if (a.name == lower) return std::string(a.code);
  }
  return std::string(trimmed);
}

void sort_unique_names(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string pair_text(std::uint16_t vid, std::uint16_t pid) { return fmt::format("{:04x}:{:04x}", vid, pid); }

}  // namespace

std::string hid_usage_name(std::uint32_t value) {
  const auto page = static_cast<std::uint16_t>(value >> 16);
  const auto usage = static_cast<std::uint16_t>(value & 0xFFFF);
  if (page == 0x07) {
    if (auto name = keyboard_usage_name(usage); !name.empty()) return std::string(name);
    return fmt::format("HID_KEYBOARD(0x{:04x})", usage);
  }
  if (page == 0x0C) {
    if (auto name = consumer_usage_name(usage); !name.empty()) return std::string(name);
    return fmt::format("HID_CONSUMER(0x{:04x})", usage);
  }
  return fmt::format("HID(0x{:04x}:0x{:04x})", page, usage);
}

std::optional<std::string> describe_behavior_param(
    const google::protobuf::RepeatedPtrField<::zmk::behaviors::BehaviorBindingParametersSet>& metadata, int which,
    std::uint32_t value) {
  using Description = ::zmk::behaviors::BehaviorParameterValueDescription;
  for (const auto& set : metadata) {
    const auto& list = which == 1 ? set.param1() : set.param2();
    for (const Description& d : list) {
      switch (d.value_type_case()) {
        case Description::kNil:
          if (value == 0) return std::nullopt;  // 0 is "nothing" for this parameter
          break;
        case Description::kConstant:
          if (d.constant() == value) return d.name();
          break;
        case Description::kRange: {
          const auto v = static_cast<std::int32_t>(value);
          if (d.range().min() <= v && v <= d.range().max()) return std::to_string(value);
          break;
        }
        case Description::kHidUsage:
          return hid_usage_name(value);
        case Description::kLayerId:
          return fmt::format("layer:{}", value);
        case Description::VALUE_TYPE_NOT_SET:
          break;
      }
    }
  }
  if (value != 0) return fmt::format("0x{:08x}", value);
  return std::nullopt;
}

NormalizedBinding normalize_binding(const zmk_studio::StudioBinding& binding, const BehaviorDetailsMap& details) {
  const auto it = details.find(binding.behavior_id);
  if (it == details.end()) {
    return {fmt::format("behavior:{} 0x{:08x} 0x{:08x}", binding.behavior_id, binding.param1, binding.param2)};
  }
  std::string label = behavior_code(it->second, binding.behavior_id);
  for (const auto& d : {describe_behavior_param(it->second.metadata(), 1, binding.param1),
                        describe_behavior_param(it->second.metadata(), 2, binding.param2)}) {
    if (d) label += " " + *d;
  }
  return {std::move(label)};
}

std::string binding_display(const zmk_studio::StudioBinding& binding, const BehaviorDetailsMap& details) {
  return normalize_binding(binding, details).label;
}

BehaviorDetailsMap load_behavior_details(StudioRpcClient& client, const zmk_studio::StudioKeymap& keymap) {
  std::set<std::int32_t> ids;
  for (const auto& layer : keymap.layers) {
    for (const auto& b : layer.bindings) {
      if (b.behavior_id >= 0) ids.insert(b.behavior_id);
    }
  }
  BehaviorDetailsMap out;
  for (const std::int32_t id : ids) {
    auto details = client.get_behavior_details(static_cast<std::uint32_t>(id));
    if (details) out.emplace(id, std::move(*details));
  }
  return out;
}

base::Result<StudioRpcClient> open_zmk_studio_client(const KeyboardPlatform& platform, const KeyboardTarget& target) {
  if (const auto* usb = std::get_if<UsbTarget>(&target)) {
    return StudioRpcClient::open_usb(*platform.serial, *platform.clock, usb->vendor_id, usb->product_id);
  }
  if (const auto* port = std::get_if<SerialPortTarget>(&target)) {
    return StudioRpcClient::open_port(*platform.serial, *platform.clock, port->path);
  }
  if (std::holds_alternative<HidPathTarget>(target)) return base::fail("ZMK target does not support HID --path");

  auto devices = zmk_studio::list_hid_devices(*platform.hid);
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::set<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (const auto& d : *devices) {
    if (d.transport == "usb" && d.vendor_id == kZmkVendorId && d.product_id == kZmkProductId) {
      pairs.emplace(d.vendor_id, d.product_id);
    }
  }
  if (pairs.empty()) return base::fail("no Murmex USB HID candidate found; run scan and serial-list");
  if (pairs.size() > 1) {
    std::string listed;
    for (const auto& [vid, pid] : pairs) {
      if (!listed.empty()) listed += ", ";
      listed += pair_text(vid, pid);
    }
    return base::fail("multiple Murmex USB candidates found (" + listed + "); pass --usb <vid>:<pid>");
  }
  const auto [vid, pid] = *pairs.begin();
  auto ports = zmk_studio::list_serial_ports(*platform.serial);
  if (!ports) return std::unexpected(std::move(ports.error()));
  std::vector<std::string> names;
  for (const auto& p : *ports) {
    if (p.vendor_id == vid && p.product_id == pid) names.push_back(p.port_name);
  }
  // macOS lists each USB modem twice (/dev/cu.* and /dev/tty.*); the call-out side wins.
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("/dev/cu."); })) {
    std::erase_if(names, [](const std::string& n) { return !n.starts_with("/dev/cu."); });
  }
  if (names.empty()) return StudioRpcClient::open_usb(*platform.serial, *platform.clock, vid, pid);
  if (names.size() == 1) return StudioRpcClient::open_port(*platform.serial, *platform.clock, names.front());
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  return base::fail("multiple serial ports match " + pair_text(vid, pid) + ": " + joined + ". Pass --port <path>.");
}

base::Result<std::vector<KeyboardCandidate>> ZmkKeyboardDriver::scan() const {
  auto devices = zmk_studio::list_hid_devices(*platform_->hid);
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::map<std::string, KeyboardCandidate> by_key;
  for (const auto& d : *devices) {
    if (d.vendor_id != kZmkVendorId || d.product_id != kZmkProductId) continue;
    const std::string key = fmt::format("{:04x}:{:04x}:{}:{}:{}:{}", d.vendor_id, d.product_id, d.transport, d.path,
                                        d.serial_number.value_or("-"), d.product.value_or("-"));
    std::string usage = fmt::format("{:04x}:{:04x}", d.usage_page, d.usage);
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      it = by_key
               .emplace(key, KeyboardCandidate{.transport = d.transport,
                                               .selector = "--protocol zmk --usb " + pair_text(d.vendor_id, d.product_id),
                                               .usages = {},
                                               .path = d.path,
                                               .manufacturer = d.manufacturer,
                                               .product = d.product,
                                               .display_name = std::nullopt,
                                               .serial_number = d.serial_number,
                                               .platform_id = std::nullopt,
                                               .microphone = {},
                                               .interface_number = std::nullopt,
                                               .vendor_id = d.vendor_id,
                                               .product_id = d.product_id,
                                               .capabilities = kZmkCapabilities,
                                               .protocol = KeyboardProtocol::Zmk})
               .first;
    }
    it->second.usages.push_back(std::move(usage));
  }
  std::vector<KeyboardCandidate> out;
  for (auto& [key, candidate] : by_key) {
    sort_unique_names(candidate.usages);
    out.push_back(std::move(candidate));
  }
  return out;
}

KeyboardCapabilities ZmkKeyboardDriver::capabilities() const { return kZmkCapabilities; }

base::Result<KeyboardInfo> ZmkKeyboardDriver::info(const KeyboardTarget& target) const {
  auto client = open_zmk_studio_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto device = client->get_device_info();
  if (!device) return std::unexpected(std::move(device.error()));
  std::string serial;
  for (const char c : device->serial_number()) fmt::format_to(std::back_inserter(serial), "{:02x}", static_cast<unsigned char>(c));
  return KeyboardInfo{.name = device->name(),
                      .serial_number = std::move(serial),
                      .qv71640_device_info = std::nullopt,
                      .protocol = KeyboardProtocol::Zmk};
}

base::Result<KeyboardKeymap> ZmkKeyboardDriver::keymap_read(const KeyboardTarget& target) const {
  auto client = open_zmk_studio_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto keymap = client->get_keymap();
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  const BehaviorDetailsMap details = load_behavior_details(*client, *keymap);
  KeyboardKeymap out{.layers = {}, .protocol = KeyboardProtocol::Zmk};
  for (std::size_t i = 0; i < keymap->layers.size(); ++i) {
    const auto& layer = keymap->layers[i];
    KeyboardKeymapLayer l{.index = i, .id = layer.id, .name = layer.name, .bindings = {}};
    for (const auto& b : layer.bindings) {
      const semantic::KeyboardRawBinding raw = semantic::ZmkRawBinding{b.behavior_id, b.param1, b.param2};
      l.bindings.push_back(KeyboardKeyBinding{.position = b.position,
                                              .label = binding_display(b, details),
                                              .action = semantic::action_from_raw_binding(raw),
                                              .raw = raw});
    }
    out.layers.push_back(std::move(l));
  }
  return out;
}

base::Status ZmkKeyboardDriver::keymap_write_actions(const KeyboardTarget& target, const KeyboardLayerSelector& layer,
                                                     std::span<const KeymapActionWrite> actions, bool persist) const {
  if (actions.empty()) return {};
  auto client = open_zmk_studio_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto keymap = client->get_keymap();
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  std::uint32_t layer_id = 0;
  if (const auto* id = std::get_if<LayerId>(&layer)) {
    layer_id = id->id;
  } else {
    const std::size_t index = std::get<LayerIndex>(layer).index;
    if (index >= keymap->layers.size()) return base::fail(fmt::format("layer index out of range: {}", index));
    layer_id = keymap->layers[index].id;
  }
  const auto target_layer = std::find_if(keymap->layers.begin(), keymap->layers.end(),
                                         [&](const zmk_studio::StudioLayer& l) { return l.id == layer_id; });
  auto behaviors = semantic::resolve_zmk_standard_behavior_ids(*client);
  if (!behaviors) return std::unexpected(std::move(behaviors.error()));

  // Every action converted and every position checked before the first write, so a
  // refused keymap leaves the keyboard untouched.
  struct Pending {
    std::int32_t position;
    semantic::ZmkRawBinding raw;
  };
  std::vector<Pending> pending;
  pending.reserve(actions.size());
  for (const KeymapActionWrite& a : actions) {
    auto raw = semantic::zmk_raw_binding_from_action(a.action, behaviors->first, behaviors->second);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (a.position > static_cast<std::size_t>(INT32_MAX) ||
        (target_layer != keymap->layers.end() && a.position >= target_layer->bindings.size())) {
      return base::fail(fmt::format("key position out of range: {}", a.position));
    }
    pending.push_back({static_cast<std::int32_t>(a.position), *raw});
  }

  // Once writing began, a failure drops every unsaved change: the keyboard is back on
  // its saved keymap rather than holding part of this one.
  const auto undo = [&](std::string failure) -> base::Status {
    if (auto discarded = client->discard_changes(); !discarded) {
      return base::fail(failure + "; discarding the unsaved changes failed: " + discarded.error());
    }
    return base::fail(failure + "; the unsaved changes were discarded");
  };
  for (const Pending& p : pending) {
    auto written = client->set_layer_binding(layer_id, p.position, p.raw.behavior_id, p.raw.param1, p.raw.param2);
    if (!written) return undo(std::move(written.error()));
  }
  if (persist) {
    auto saved = client->save_changes();
    if (!saved) return undo(std::move(saved.error()));
    if (!*saved) return undo(fmt::format("save ZMK Studio keymap changes failed: {}", saved->error()));
  }
  return {};
}

}  // namespace murmex_keyboard::driver
