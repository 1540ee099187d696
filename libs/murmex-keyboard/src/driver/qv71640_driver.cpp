// The QV71640 keyboard driver.
#include "murmex_keyboard/driver/qv71640_driver.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>

namespace murmex_keyboard::driver {

using qv71640::hid::Qv71640HidClient;
using qv71640::hid::protocol::Qv71640KeyBinding;

namespace {

constexpr KeyboardCapabilities kQv71640Capabilities{
    .input_monitoring = true, .keymap = true, .lighting = true, .battery = true, .microphone = false};

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

base::Result<std::vector<KeyboardCandidate>> scan_qv71640_candidates(const KeyboardPlatform& platform) {
  auto interfaces = qv71640::hid::list_qv71640_hid_candidates(*platform.hid);
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));
  std::map<std::string, KeyboardCandidate> by_path;
  for (const auto& i : *interfaces) {
    if (i.vendor_id != kQv71640VendorId ||
        (i.product_id != kQv71640UsbProductId && i.product_id != kQv71640BluetoothProductId)) {
      continue;
    }
    std::string usage = fmt::format("{:04x}:{:04x}", i.usage_page, i.usage);
    auto it = by_path.find(i.path);
    if (it != by_path.end()) {
      it->second.usages.push_back(std::move(usage));
      continue;
    }
    by_path.emplace(i.path, KeyboardCandidate{.transport = i.transport,
                                              .selector = "--protocol qv71640 --path " + i.path,
                                              .usages = {std::move(usage)},
                                              .path = i.path,
                                              .manufacturer = i.manufacturer,
                                              .product = i.product,
                                              .display_name = std::nullopt,
                                              .serial_number = i.serial_number,
                                              .platform_id = std::nullopt,
                                              .microphone = {},
                                              .interface_number = i.interface_number,
                                              .vendor_id = i.vendor_id,
                                              .product_id = i.product_id,
                                              .capabilities = kQv71640Capabilities,
                                              .protocol = KeyboardProtocol::Qv71640});
  }
  std::vector<KeyboardCandidate> out;
  for (auto& [path, candidate] : by_path) {
    sort_unique(candidate.usages);
    out.push_back(std::move(candidate));
  }
  return out;
}

base::Result<Qv71640HidClient> open_qv71640_client(const KeyboardPlatform& platform, const KeyboardTarget& target) {
  if (std::holds_alternative<AutoTarget>(target)) {
    auto candidates = scan_qv71640_candidates(platform);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    if (candidates->empty()) return base::fail("no QV71640 HID candidate found; run scan --protocol qv71640");
    if (candidates->size() > 1) {
      std::string selectors;
      for (const auto& c : *candidates) {
        if (!selectors.empty()) selectors += ", ";
        selectors += c.selector;
      }
      return base::fail("multiple QV71640 HID candidates found; choose one with " + selectors);
    }
    return Qv71640HidClient::open_path(*platform.hid, *platform.clock, candidates->front().path);
  }
  if (const auto* usb = std::get_if<UsbTarget>(&target)) {
    return Qv71640HidClient::open_usb(*platform.hid, *platform.clock, usb->vendor_id, usb->product_id);
  }
  if (std::holds_alternative<SerialPortTarget>(target)) {
    return base::fail("QV71640 target does not support serial --port");
  }
  return Qv71640HidClient::open_path(*platform.hid, *platform.clock, std::get<HidPathTarget>(target).path);
}

base::Status validate_qv71640_keymap_write_options(const KeyboardLayerSelector& layer, bool persist) {
  if (const auto* id = std::get_if<LayerId>(&layer)) {
    return base::fail(fmt::format("QV71640 keymap-write does not support layer IDs, got {}", id->id));
  }
  if (const auto index = std::get<LayerIndex>(layer).index; index != 0) {
    return base::fail(fmt::format("QV71640 keymap-write supports only layer index 0, got {}", index));
  }
  if (persist) return base::fail("QV71640 keymap-write does not support --save");
  return {};
}

KeyboardLightingState keyboard_lighting_state_from_function_info(const qv71640::hid::Qv71640FunctionInfo& block) {
  return KeyboardLightingState{
      .led_off_seconds = std::array<std::uint16_t, 3>{block.u16(15), block.u16(19), block.u16(23)},
      .sleep_seconds = std::array<std::uint16_t, 2>{block.u16(17), block.u16(21)},
      .enabled = block.byte(1) != qv71640::hid::Qv71640FunctionInfo::kEffectOff,
      .effect = block.byte(1),
      .brightness = block.byte(2),
      .speed = block.byte(3),
      .direction = block.byte(4),
      .color_mode = block.byte(5),
      .rgb = KeyboardRgb{block.byte(6), block.byte(7), block.byte(8)},
      .color_index = block.byte(9),
  };
}

base::Result<std::vector<KeyboardCandidate>> Qv71640KeyboardDriver::scan() const {
  return scan_qv71640_candidates(*platform_);
}

KeyboardCapabilities Qv71640KeyboardDriver::capabilities() const { return kQv71640Capabilities; }

base::Result<KeyboardInfo> Qv71640KeyboardDriver::info(const KeyboardTarget& target) const {
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto table = client->read_table(qv71640::hid::protocol::cmd::kReadDeviceInfo, 64);
  if (!table) return std::unexpected(std::move(table.error()));
  auto parsed = qv71640::hid::protocol::Qv71640DeviceInfo::parse(*table);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return KeyboardInfo{.name = fmt::format("QV71640 PID 0x{:04x}", parsed->product_id),
                      .serial_number = std::nullopt,
                      .qv71640_device_info = *parsed,
                      .protocol = KeyboardProtocol::Qv71640};
}

base::Result<KeyboardKeymap> Qv71640KeyboardDriver::keymap_read(const KeyboardTarget& target) const {
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto keymap = client->read_keymap();
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  KeyboardKeymapLayer layer{.index = 0, .id = std::nullopt, .name = "Layer 0", .bindings = {}};
  for (const Qv71640KeyBinding& b : keymap->bindings) {
    const semantic::KeyboardRawBinding raw = semantic::Qv71640RawBinding{b.kind, b.data};
    layer.bindings.push_back(KeyboardKeyBinding{
        .position = b.key_index, .label = b.display(), .action = semantic::action_from_raw_binding(raw), .raw = raw});
  }
  return KeyboardKeymap{.layers = {std::move(layer)}, .protocol = KeyboardProtocol::Qv71640};
}

base::Status Qv71640KeyboardDriver::keymap_write_action(const KeyboardTarget& target,
                                                        const KeyboardLayerSelector& layer, std::size_t position,
                                                        const KeyboardAction& action, bool persist) const {
  auto raw = semantic::qv71640_raw_binding_from_action(action);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (auto valid = validate_qv71640_keymap_write_options(layer, persist); !valid) return valid;
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  const Qv71640KeyBinding binding{.key_index = position, .kind = raw->kind, .data = raw->data};
  return client->set_key_bindings(std::span(&binding, 1));
}

base::Status Qv71640KeyboardDriver::keymap_write_actions(const KeyboardTarget& target,
                                                         const KeyboardLayerSelector& layer,
                                                         std::span<const KeymapActionWrite> actions,
                                                         bool persist) const {
  if (auto valid = validate_qv71640_keymap_write_options(layer, persist); !valid) return valid;
  std::vector<Qv71640KeyBinding> bindings;
  bindings.reserve(actions.size());
  for (const KeymapActionWrite& a : actions) {
    auto raw = semantic::qv71640_raw_binding_from_action(a.action);
    if (!raw) return std::unexpected(std::move(raw.error()));
    bindings.push_back(Qv71640KeyBinding{.key_index = a.position, .kind = raw->kind, .data = raw->data});
  }
  // Opened even for an empty list, so an absent keyboard still fails.
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  if (bindings.empty()) return {};
  return client->set_key_bindings(bindings);
}

base::Status Qv71640KeyboardDriver::lighting_write_rgb(const KeyboardTarget& target, std::size_t key_index,
                                                       std::uint8_t red, std::uint8_t green,
                                                       std::uint8_t blue) const {
  const KeyboardRgbWrite one{.key_index = key_index, .red = red, .green = green, .blue = blue};
  return lighting_write_rgb_many(target, std::span(&one, 1));
}

base::Status Qv71640KeyboardDriver::lighting_write_rgb_many(const KeyboardTarget& target,
                                                            std::span<const KeyboardRgbWrite> writes) const {
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  return client->set_keys_rgb(writes);
}

base::Result<KeyboardKeyRgb> Qv71640KeyboardDriver::lighting_read_rgb(const KeyboardTarget& target,
                                                                      std::size_t key_index) const {
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto rgb = client->key_rgb(key_index);
  if (!rgb) return std::unexpected(std::move(rgb.error()));
  return KeyboardKeyRgb{.key_index = key_index,
                        .red = rgb->red,
                        .green = rgb->green,
                        .blue = rgb->blue,
                        .hex = fmt::format("#{:02x}{:02x}{:02x}", rgb->red, rgb->green, rgb->blue)};
}

base::Result<KeyboardLightingState> Qv71640KeyboardDriver::lighting_read(const KeyboardTarget& target) const {
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto gate = client->path_locks()->acquire_function_info();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto block = client->read_function_info_unlocked();
  if (!block) return std::unexpected(std::move(block.error()));
  return keyboard_lighting_state_from_function_info(*block);
}

base::Result<KeyboardLightingState> Qv71640KeyboardDriver::lighting_set(const KeyboardTarget& target,
                                                                        const KeyboardLightingUpdate& update) const {
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto block = client->update_main_lighting(update);
  if (!block) return std::unexpected(std::move(block.error()));
  return keyboard_lighting_state_from_function_info(*block);
}

base::Result<KeyboardBatteryStatus> Qv71640KeyboardDriver::battery_read(const KeyboardTarget& target) const {
  auto client = open_qv71640_client(*platform_, target);
  if (!client) return std::unexpected(std::move(client.error()));
  auto battery = client->read_battery_status();
  if (!battery) return std::unexpected(std::move(battery.error()));
  return KeyboardBatteryStatus{.raw = battery->raw,
                               .has_status_byte = battery->has_status_byte,
                               .status_byte = battery->status_byte,
                               .protocol = KeyboardProtocol::Qv71640,
                               .charging = battery->charging,
                               .percent = battery->percent};
}

}  // namespace murmex_keyboard::driver
