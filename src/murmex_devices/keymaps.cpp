// The keyboard protocol adapters, the device look-up, the keymap and profile binding
// commands, and the saved device configuration commands.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/murmex_devices/keymaps.h"

#include "app_lib/murmex_devices/lighting.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app_lib/ipc/command_table.h"
#include "app_lib/settings_store.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_keyboard/driver/scan.h"

namespace app_lib::murmex_devices {
namespace {

constexpr base::log::Target kKeymapsLog{"app_lib::murmex_devices::keyboard"};
using model::MurmexKeyAction;
using model::MurmexKeyBinding;
using Kind = MurmexKeyAction::Kind;

std::string_view driver_protocol_name(kb::KeyboardProtocol p) {
  switch (p) {
    case kb::KeyboardProtocol::Zmk: return "Zmk";
    case kb::KeyboardProtocol::Qv71640: return "Qv71640";
    case kb::KeyboardProtocol::AndroidTv: break;
  }
  return "AndroidTv";
}

std::string_view source_name(MurmexKeymapSource s) {
  switch (s) {
    case MurmexKeymapSource::Device: return "device";
    case MurmexKeymapSource::Cache: return "cache";
    case MurmexKeymapSource::Default: break;
  }
  return "default";
}

bool is_device_keymap(const MurmexKeyboardKeymap& k) { return k.source == MurmexKeymapSource::Device && k.writable; }

std::string_view label_of(MurmexKeyboardProtocolId id) {
  switch (id) {
    case MurmexKeyboardProtocolId::Zmk: return "zmk";
    case MurmexKeyboardProtocolId::Qv71640: return "qv71640";
    case MurmexKeyboardProtocolId::AndroidTv: return "android_tv";
    case MurmexKeyboardProtocolId::Unknown: break;
  }
  return "unknown";
}

// A keymap the keyboard took but could not then be read back: the write succeeded, so
// the answer is the keymap as sent, its message naming the failed read.
MurmexKeyboardKeymap written_unread(const MurmexDeviceCandidate& c, MurmexKeyboardProtocolId protocol,
                                    const MurmexKeyboardKeymap& sent, const std::string& read_error) {
  MurmexKeyboardKeymap out = sent;
  out.device_id = c.device_id;
  out.product = c.product;
  out.model_id = c.model_id.value_or(std::string(default_model_id(protocol)));
  out.protocol = protocol;
  out.source = MurmexKeymapSource::Device;
  out.writable = true;
  out.message = fmt::format("The keymap was written, but reading it back failed: {}", read_error);
  return out;
}

class ZmkAdapter final : public MurmexKeyboardProtocol {
 public:
  MurmexKeyboardProtocolId id() const override { return MurmexKeyboardProtocolId::Zmk; }
  kb::KeyboardProtocol driver_protocol() const override { return kb::KeyboardProtocol::Zmk; }
  MurmexKeyboardProtocolCapabilities capabilities(const MurmexDeviceCandidate& c) const override {
    return {std::nullopt, true, c.transport == MurmexTransport::Usb, false, 3, 1};
  }
  MurmexKeyboardKeymap read_keymap(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c) const override {
    if (c.transport != MurmexTransport::Usb) {
      return fallback(c, "No ZMK Studio USB CDC serial port was available for this device. Showing the default keymap.");
    }
    auto keymap = read_driver_keymap(drivers, c, kb::KeyboardProtocol::Zmk);
    if (!keymap) {
      kKeymapsLog.warn("[MurmexKeyboard] ZMK Studio USB CDC keymap read failed device_id={} vid={:04x} pid={:04x}: {}",
                c.device_id, c.vendor_id, c.product_id, keymap.error());
      return fallback(c, fmt::format("ZMK Studio USB CDC keymap read failed: {}. Showing the default keymap.",
                                     keymap.error()));
    }
    return murmex_keymap_from_driver(c, id(), model::kZmkModelId, *keymap, true, std::nullopt);
  }
  base::Result<MurmexKeyboardKeymap> write_keymap(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c,
                                                  const MurmexKeyboardKeymap& keymap) const override {
    if (c.transport != MurmexTransport::Usb) {
      return base::fail("ZMK Studio keymap write requires a USB CDC RPC endpoint for this build.");
    }
    if (!is_device_keymap(keymap)) {
      return base::fail("This keymap is a local fallback draft; reconnect the USB device before writing.");
    }
    if (auto written = write_driver_keymap_actions(drivers, c, kb::KeyboardProtocol::Zmk, keymap, true); !written) {
      return std::unexpected(std::move(written.error()));
    }
    auto read_back = read_driver_keymap(drivers, c, kb::KeyboardProtocol::Zmk);
    if (!read_back) return written_unread(c, id(), keymap, read_back.error());
    return murmex_keymap_from_driver(c, id(), model::kZmkModelId, *read_back, true, std::nullopt);
  }

 private:
  static MurmexKeyboardKeymap fallback(const MurmexDeviceCandidate& c, std::string message) {
    return {c.device_id,
            c.product,
            c.model_id.value_or(std::string(model::kZmkModelId)),
            MurmexKeyboardProtocolId::Zmk,
            MurmexKeymapSource::Default,
            false,
            3,
            0,
            model::normalize_bindings(model::kZmkModelId, model::MurmexKeyMode::Keymap,
                                      model::default_bindings_for_mode(model::MurmexKeyMode::Keymap, 3)),
            std::move(message)};
  }
};

class Qv71640Adapter final : public MurmexKeyboardProtocol {
 public:
  MurmexKeyboardProtocolId id() const override { return MurmexKeyboardProtocolId::Qv71640; }
  kb::KeyboardProtocol driver_protocol() const override { return kb::KeyboardProtocol::Qv71640; }
  MurmexKeyboardProtocolCapabilities capabilities(const MurmexDeviceCandidate& c) const override {
    return {std::string("QV71640 adds protocol-native per-key lighting control."), true, true, true,
            c.key_count.value_or(82), 1};
  }
  MurmexKeyboardKeymap read_keymap(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c) const override {
    auto keymap = read_driver_keymap(drivers, c, kb::KeyboardProtocol::Qv71640);
    if (keymap) return murmex_keymap_from_driver(c, id(), model::kQv71640ModelId, *keymap, true, std::nullopt);
    return {c.device_id,
            c.product,
            c.model_id.value_or(std::string(model::kQv71640ModelId)),
            MurmexKeyboardProtocolId::Qv71640,
            MurmexKeymapSource::Default,
            false,
            c.key_count.value_or(82),
            0,
            model::normalize_bindings(model::kQv71640ModelId, model::MurmexKeyMode::Keymap,
                                      model::default_bindings_for_mode(model::MurmexKeyMode::Keymap, 82)),
            fmt::format("QV71640 keymap read failed: {}. Showing the default keymap.", keymap.error())};
  }
  base::Result<MurmexKeyboardKeymap> write_keymap(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c,
                                                  const MurmexKeyboardKeymap& keymap) const override {
    if (!is_device_keymap(keymap)) {
      return base::fail("This keymap is a local fallback draft; reconnect the device before writing.");
    }
    if (auto written = write_driver_keymap_actions(drivers, c, kb::KeyboardProtocol::Qv71640, keymap, false);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    auto read_back = read_driver_keymap(drivers, c, kb::KeyboardProtocol::Qv71640);
    if (!read_back) return written_unread(c, id(), keymap, read_back.error());
    return murmex_keymap_from_driver(c, id(), model::kQv71640ModelId, *read_back, true, std::nullopt);
  }
};

// Refuses Android-TV and unknown devices before any device work.
base::Result<const MurmexKeyboardProtocol*> adapter_for(const MurmexDeviceCandidate& c) {
  if (c.protocol == MurmexKeyboardProtocolId::AndroidTv) {
    return base::fail(fmt::format("Android TV input device {} is read-only and has no keymap or lighting protocol",
                                  c.device_id));
  }
  const auto* adapter = protocol_adapter(c.protocol);
  if (adapter == nullptr) return base::fail(fmt::format("Unsupported Murmex keyboard protocol for device {}", c.device_id));
  return adapter;
}

std::optional<std::uint16_t> parse_hex_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc() || end != s.data() + s.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view default_model_id(MurmexKeyboardProtocolId protocol) noexcept {
  switch (protocol) {
    case MurmexKeyboardProtocolId::Qv71640: return model::kQv71640ModelId;
    case MurmexKeyboardProtocolId::AndroidTv: return model::kAndroidTvModelId;
    case MurmexKeyboardProtocolId::Zmk:
    case MurmexKeyboardProtocolId::Unknown: break;
  }
  return model::kZmkModelId;
}

const MurmexKeyboardProtocol* protocol_adapter(MurmexKeyboardProtocolId protocol) {
  static const ZmkAdapter zmk;
  static const Qv71640Adapter qv71640;
  if (protocol == MurmexKeyboardProtocolId::Zmk) return &zmk;
  if (protocol == MurmexKeyboardProtocolId::Qv71640) return &qv71640;
  return nullptr;
}

// ---- driver bridge ----

base::Result<kb::KeyboardTarget> keyboard_target_from_device(const MurmexDeviceCandidate& c) {
  kb::KeyboardTarget target;
  switch (c.protocol) {
    case MurmexKeyboardProtocolId::Zmk:
      if (c.transport != MurmexTransport::Usb) {
        return base::fail("ZMK Studio keymap access requires a USB CDC RPC endpoint for this build.");
      }
      target = kb::UsbTarget{c.vendor_id, c.product_id};
      break;
    case MurmexKeyboardProtocolId::Qv71640:
      if (!c.runtime_handle) {
        return base::fail(fmt::format("missing runtime HID endpoint for stable device identity: {}", c.device_id));
      }
      target = kb::HidPathTarget{*c.runtime_handle};
      break;
    case MurmexKeyboardProtocolId::AndroidTv:
      return base::fail(fmt::format("Android TV input device {} does not support keymap or lighting writes",
                                    c.device_id));
    case MurmexKeyboardProtocolId::Unknown:
      return base::fail(fmt::format("Unsupported Murmex keyboard protocol for device {}", c.device_id));
  }
  kKeymapsLog.debug("[MurmexKeyboard] hardware target resolved device_id={} protocol={} transport={} target={}", c.device_id,
             declaration_name(c.protocol), declaration_name(c.transport), keyboard_target_label(target));
  return target;
}

base::Result<kb::KeyboardKeymap> read_driver_keymap(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c,
                                                    kb::KeyboardProtocol protocol) {
  auto target = keyboard_target_from_device(c);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string label = keyboard_target_label(*target);
  kKeymapsLog.debug("[MurmexKeyboard] driver keymap read started device_id={} protocol={} target={}", c.device_id,
             driver_protocol_name(protocol), label);
  auto keymap = drivers.of(protocol).keymap_read(*target);
  if (!keymap) {
    kKeymapsLog.warn("[MurmexKeyboard] driver keymap read failed device_id={} protocol={} target={}: {}", c.device_id,
              driver_protocol_name(protocol), label, keymap.error());
    return keymap;
  }
  kKeymapsLog.debug("[MurmexKeyboard] driver keymap read completed device_id={} protocol={} layers={} first_layer_keys={}",
             c.device_id, driver_protocol_name(protocol), keymap->layers.size(),
             keymap->layers.empty() ? 0 : keymap->layers.front().bindings.size());
  return keymap;
}

MurmexKeyboardKeymap murmex_keymap_from_driver(const MurmexDeviceCandidate& c, MurmexKeyboardProtocolId protocol,
                                               std::string_view default_model, const kb::KeyboardKeymap& keymap,
                                               bool writable, std::optional<std::string> message) {
  MurmexKeyboardKeymap out;
  out.model_id = c.model_id.value_or(std::string(default_model));
  std::size_t key_count = 0;
  if (c.key_count) {
    key_count = *c.key_count;
  } else if (out.model_id == model::kQv71640ModelId) {
    key_count = 82;
  } else if (out.model_id == model::kZmkModelId) {
    key_count = 3;
  } else {
    key_count = keymap.layers.empty() ? 3 : std::min<std::size_t>(keymap.layers.front().bindings.size(), 255);
  }
  if (keymap.layers.empty()) {
    out.key_bindings = model::default_bindings_for_mode(model::MurmexKeyMode::Keymap, key_count);
    out.layer = 0;
  } else {
    const auto& layer = keymap.layers.front();
    for (std::size_t k = 0; k < key_count; ++k) {
      MurmexKeyAction action = MurmexKeyAction::disabled();
      const auto first = std::find_if(layer.bindings.begin(), layer.bindings.end(),
                                      [&](const kb::KeyboardKeyBinding& b) { return b.position == k; });
      if (first != layer.bindings.end() && first->action) {
        if (first->action->kind == kb::KeyboardAction::Kind::Key && !first->action->keys.empty()) {
          action = MurmexKeyAction::key(first->action->keys.front());
        } else if (first->action->kind == kb::KeyboardAction::Kind::Chord) {
          action = MurmexKeyAction::chord(first->action->keys);
        }
      }
      out.key_bindings.push_back({static_cast<std::uint8_t>(k), std::move(action)});
    }
    out.layer = static_cast<std::uint8_t>(std::min<std::size_t>(layer.index, 255));
  }
  out.key_count = static_cast<std::uint8_t>(std::min<std::size_t>(key_count, 255));
  out.device_id = c.device_id;
  out.product = c.product;
  out.protocol = protocol;
  out.source = MurmexKeymapSource::Device;
  out.writable = writable;
  out.message = std::move(message);
  return out;
}

base::Status write_driver_keymap_actions(const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c,
                                         kb::KeyboardProtocol protocol, const MurmexKeyboardKeymap& keymap,
                                         bool save_last) {
  auto target = keyboard_target_from_device(c);
  if (!target) return std::unexpected(std::move(target.error()));
  // Checked against the keyboard being written, whatever model the keymap names.
  const std::string model_id = c.model_id.value_or(std::string(default_model_id(c.protocol)));
  const auto* adapter = protocol_adapter(c.protocol);
  const std::size_t key_count = adapter != nullptr ? adapter->capabilities(c).key_count : keymap.key_count;
  auto bindings = model::normalize_keymap_write_bindings(model_id, key_count, keymap.key_bindings);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  std::vector<kb::KeymapActionWrite> actions;
  for (const auto& binding : *bindings) {
    switch (binding.action.kind) {
      case Kind::Key: actions.push_back({binding.key_index, kb::KeyboardAction::key(binding.action.keys.front())}); break;
      case Kind::Chord: actions.push_back({binding.key_index, kb::KeyboardAction::chord(binding.action.keys)}); break;
      case Kind::Disabled: actions.push_back({binding.key_index, kb::KeyboardAction::disabled()}); break;
      default: return base::fail("unsupported Murmex keymap action: " + model::debug_form(binding.action));
    }
  }
  const std::string label = keyboard_target_label(*target);
  kKeymapsLog.debug(
      "[MurmexKeyboard] driver keymap write started device_id={} protocol={} target={} layer={} actions={} "
      "save_last={}",
      c.device_id, driver_protocol_name(protocol), label, keymap.layer, actions.size(), save_last);
  auto written =
      drivers.of(protocol).keymap_write_actions(*target, kb::LayerIndex{keymap.layer}, actions, save_last);
  if (!written) {
    kKeymapsLog.warn("[MurmexKeyboard] driver keymap write failed device_id={} protocol={} target={} actions={}: {}",
              c.device_id, driver_protocol_name(protocol), label, actions.size(), written.error());
    return written;
  }
  kKeymapsLog.debug("[MurmexKeyboard] driver keymap write completed device_id={} protocol={} target={} actions={}",
             c.device_id, driver_protocol_name(protocol), label, actions.size());
  return {};
}

// ---- look-up ----

std::optional<MurmexDeviceCandidate> select_legacy_protocol_device(std::string_view device_id,
                                                                   const std::vector<MurmexDeviceCandidate>& candidates) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto colon = device_id.find(':', start);
    parts.push_back(device_id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() >= 3 && (parts[2] == "usb" || parts[2] == "bluetooth" || parts[2] == "unknown")) {
    return std::nullopt;
  }
  if (parts.size() < 2) return std::nullopt;
  const auto vid = parse_hex_u16(parts[0]);
  const auto pid = parse_hex_u16(parts[1]);
  if (!vid || !pid) return std::nullopt;
  const MurmexDeviceCandidate* found = nullptr;
  for (const auto& c : candidates) {
    if (c.vendor_id != *vid || c.product_id != *pid) continue;
    if (found != nullptr) return std::nullopt;  // ambiguous
    found = &c;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

base::Result<MurmexDeviceCandidate> find_protocol_device(const kb::KeyboardPlatform& platform,
                                                        std::string_view device_id) {
  std::lock_guard lock(murmex_hid_enumeration_lock());
  kKeymapsLog.debug("[MurmexKeyboard] find HID device started device_id={}", device_id);
  auto scanned = kb::scan_keyboards(platform, std::nullopt);
  if (!scanned) {
    kKeymapsLog.warn("[MurmexKeyboard] find HID device scan failed device_id={}: {}", device_id, scanned.error());
    return std::unexpected(std::move(scanned.error()));
  }
  kKeymapsLog.debug("[MurmexKeyboard] find HID device scanned device_id={} raw_candidates={}", device_id, scanned->size());
  std::vector<MurmexDeviceCandidate> candidates;
  for (std::size_t i = 0; i < scanned->size(); ++i) {
    log_keyboard_candidate("find-scanned", i, (*scanned)[i]);
    if (auto c = candidate_from_keyboard_candidate((*scanned)[i])) {
      log_murmex_device_candidate("find-matched", i, *c);
      candidates.push_back(std::move(*c));
    }
  }
  for (const auto& c : candidates) {
    if (c.device_id != device_id) continue;
    kKeymapsLog.debug(
        "[MurmexKeyboard] find HID device selected device_id={} protocol={} transport={} configurable={} key_count={}",
        c.device_id, declaration_name(c.protocol), declaration_name(c.transport), c.configurable,
        c.key_count ? fmt::format("{}", *c.key_count) : std::string("-"));
    return c;
  }
  if (auto legacy = select_legacy_protocol_device(device_id, candidates)) {
    kKeymapsLog.warn("[MurmexKeyboard] find HID device migrated legacy device_id={} resolved_device_id={} protocol={} "
              "transport={}",
              device_id, legacy->device_id, declaration_name(legacy->protocol), declaration_name(legacy->transport));
    return *legacy;
  }
  kKeymapsLog.warn("[MurmexKeyboard] find HID device not found device_id={} scanned={}", device_id, scanned->size());
  return base::fail(fmt::format("Murmex keyboard device not found: {}", device_id));
}

// ---- blocking keymap work ----

base::Result<MurmexKeyboardKeymap> read_murmex_keymap_blocking(const KeyboardDrivers& drivers,
                                                               const MurmexDeviceCandidate& c) {
  auto adapter = adapter_for(c);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  kKeymapsLog.debug("[MurmexKeyboard] keymap read blocking started device_id={} protocol={} transport={}", c.device_id,
             driver_protocol_name((*adapter)->driver_protocol()), declaration_name(c.transport));
  auto keymap = (*adapter)->read_keymap(drivers, c);
  if (is_device_keymap(keymap)) {
    kKeymapsLog.debug("[MurmexKeyboard] keymap read blocking completed device_id={} protocol={} source={} writable={} "
               "bindings={}",
               c.device_id, label_of(keymap.protocol), source_name(keymap.source), keymap.writable,
               keymap.key_bindings.size());
  } else {
    kKeymapsLog.debug("[MurmexKeyboard] keymap read blocking returned fallback display data device_id={} protocol={} "
               "source={} writable={} bindings={} message={}",
               c.device_id, label_of(keymap.protocol), source_name(keymap.source), keymap.writable,
               keymap.key_bindings.size(), keymap.message.value_or("-"));
  }
  return keymap;
}

base::Result<MurmexKeyboardKeymap> write_murmex_keymap_blocking(const KeyboardDrivers& drivers,
                                                                const MurmexDeviceCandidate& c,
                                                                const MurmexKeyboardKeymap& keymap) {
  auto adapter = adapter_for(c);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  kKeymapsLog.debug("[MurmexKeyboard] keymap write blocking started device_id={} protocol={} transport={} layer={} "
             "bindings={}",
             c.device_id, driver_protocol_name((*adapter)->driver_protocol()), declaration_name(c.transport),
             keymap.layer, keymap.key_bindings.size());
  auto written = (*adapter)->write_keymap(drivers, c, keymap);
  if (!written) {
    kKeymapsLog.warn("[MurmexKeyboard] keymap write blocking failed device_id={} protocol={}: {}", c.device_id,
              label_of(c.protocol), written.error());
    return written;
  }
  kKeymapsLog.debug("[MurmexKeyboard] keymap write blocking completed device_id={} protocol={} source={} writable={} "
             "bindings={}",
             c.device_id, label_of(written->protocol), source_name(written->source), written->writable,
             written->key_bindings.size());
  return written;
}

base::Result<MurmexKeyboardKeymap> write_keyboard_profile_keymap_bindings_blocking(
    const KeyboardDrivers& drivers, const MurmexDeviceCandidate& c, std::uint8_t layer,
    std::vector<MurmexKeyBinding> bindings) {
  auto adapter = adapter_for(c);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  const auto caps = (*adapter)->capabilities(c);
  if (!caps.keymap_write) {
    return base::fail(fmt::format("Keyboard Profile keymap write is not available for {} device {}",
                                  declaration_name(c.protocol), c.device_id));
  }
  if (layer >= caps.layer_count) {
    return base::fail(fmt::format("Murmex keymap layer out of range: {} >= {}", layer, caps.layer_count));
  }
  const std::string model_id = c.model_id.value_or(std::string(default_model_id((*adapter)->id())));
  // The classic keys go to the keys this machine's desktops leave free.
  for (auto& binding : bindings) binding = model::classic_key_binding(std::move(binding));
  auto normalized = model::normalize_keymap_write_bindings(model_id, caps.key_count, std::move(bindings));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  MurmexKeyboardKeymap keymap{c.device_id,
                              c.product,
                              model_id,
                              (*adapter)->id(),
                              MurmexKeymapSource::Device,
                              true,
                              static_cast<std::uint8_t>(std::min<std::size_t>(caps.key_count, 255)),
                              layer,
                              std::move(*normalized),
                              std::nullopt};
  const auto protocol = (*adapter)->driver_protocol();
  kKeymapsLog.debug("[MurmexKeyboard] Keyboard Profile keymap write blocking started device_id={} protocol={} transport={} "
             "layer={} bindings={}",
             c.device_id, driver_protocol_name(protocol), declaration_name(c.transport), layer,
             keymap.key_bindings.size());
  auto written = write_driver_keymap_actions(drivers, c, protocol, keymap, protocol == kb::KeyboardProtocol::Zmk);
  if (!written) {
    kKeymapsLog.warn("[MurmexKeyboard] Keyboard Profile keymap write blocking failed device_id={} protocol={}: {}",
              c.device_id, label_of(c.protocol), written.error());
    return std::unexpected(std::move(written.error()));
  }
  kKeymapsLog.debug("[MurmexKeyboard] Keyboard Profile keymap write blocking completed device_id={} protocol={} source={} "
             "writable={} bindings={}",
             c.device_id, label_of(keymap.protocol), source_name(keymap.source), keymap.writable,
             keymap.key_bindings.size());
  return keymap;
}

// ---- commands ----

namespace {

using KeymapResult = base::Result<MurmexKeyboardKeymap>;

std::function<base::Result<MurmexDeviceCandidate>()> find_job(AppHandle app, std::shared_ptr<KeyboardDrivers> drivers,
                                                              std::string device_id) {
  return [app = std::move(app), drivers = std::move(drivers), device_id = std::move(device_id)] {
    return run_murmex_hid_on_main_thread(app, "Find Murmex HID device",
                                         [drivers, device_id] { return find_protocol_device(drivers->platform(), device_id); });
  };
}


boost::asio::awaitable<KeymapResult> on_blocking_pool(base::rt::Runtime& runtime, std::function<KeymapResult()> job,
                                                      std::string_view failed_task) {
  auto handle = runtime.spawn_blocking_handle(std::move(job));
  auto outcome = co_await handle.join();
  if (!outcome) co_return base::fail(fmt::format("{}: {}", failed_task, outcome.error().message));
  co_return std::move(*outcome);
}

void log_keymap_outcome(std::string_view what, const std::string& device_id, const MurmexKeyboardKeymap& k) {
  if (is_device_keymap(k)) {
    kKeymapsLog.info("[MurmexKeyboard] keymap {} completed device_id={} protocol={} source={} writable={} key_count={} "
              "layer={} bindings={}",
              what, device_id, label_of(k.protocol), source_name(k.source), k.writable, k.key_count, k.layer,
              k.key_bindings.size());
  } else {
    kKeymapsLog.warn("[MurmexKeyboard] keymap {} returned fallback display data device_id={} protocol={} source={} "
              "writable={} key_count={} layer={} bindings={} message={}",
              what, device_id, label_of(k.protocol), source_name(k.source), k.writable, k.key_count, k.layer,
              k.key_bindings.size(), k.message.value_or("-"));
  }
}

struct DeviceIdArgs {
  std::string device_id;
};
constexpr auto json_record(base::json::Tag<DeviceIdArgs>) {
  using namespace base::json;
  return record<DeviceIdArgs>("DeviceIdArgs", field("deviceId", &DeviceIdArgs::device_id));
}
struct WriteKeymapArgs {
  std::string device_id;
  MurmexKeyboardKeymap keymap;
};
constexpr auto json_record(base::json::Tag<WriteKeymapArgs>) {
  using namespace base::json;
  return record<WriteKeymapArgs>("WriteKeymapArgs", field("deviceId", &WriteKeymapArgs::device_id),
                                 field("keymap", &WriteKeymapArgs::keymap));
}
struct ProfileWriteArgs {
  MurmexKeyboardProfileKeymapWriteRequest request;
};
constexpr auto json_record(base::json::Tag<ProfileWriteArgs>) {
  using namespace base::json;
  return record<ProfileWriteArgs>("ProfileWriteArgs", field("request", &ProfileWriteArgs::request));
}
struct SetConfigArgs {
  model::MurmexDeviceConfig config;
};
constexpr auto json_record(base::json::Tag<SetConfigArgs>) {
  using namespace base::json;
  return record<SetConfigArgs>("SetConfigArgs", field("config", &SetConfigArgs::config));
}

}  // namespace

boost::asio::awaitable<base::Result<MurmexDeviceCandidate>> look_up_murmex_device(AppHandle app,
                                                                                 std::string device_id) {
  auto job = find_job(app, devices_state(app).drivers, std::move(device_id));
  auto found = co_await app.runtime().spawn_blocking(std::move(job));
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return std::move(*found);
}

boost::asio::awaitable<KeymapResult> read_murmex_keymap(AppHandle app, std::string device_id) {
  kKeymapsLog.info("[MurmexKeyboard] keymap read requested device_id={}", device_id);
  auto device = co_await look_up_murmex_device(app, device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto drivers = devices_state(app).drivers;
  std::function<KeymapResult()> job = [drivers, c = *device] { return read_murmex_keymap_blocking(*drivers, c); };
  auto keymap = co_await on_blocking_pool(app.runtime(), std::move(job), "read Murmex keymap task failed");
  if (!keymap) {
    kKeymapsLog.warn("[MurmexKeyboard] keymap read failed device_id={} protocol={}: {}", device_id, label_of(device->protocol),
              keymap.error());
    co_return keymap;
  }
  log_keymap_outcome("read", device_id, *keymap);
  co_return keymap;
}

boost::asio::awaitable<KeymapResult> write_murmex_keymap(AppHandle app, std::string device_id,
                                                         MurmexKeyboardKeymap keymap) {
  kKeymapsLog.info("[MurmexKeyboard] keymap write requested device_id={} layer={} bindings={} source={} writable={}",
            device_id, keymap.layer, keymap.key_bindings.size(), source_name(keymap.source), keymap.writable);
  auto device = co_await look_up_murmex_device(app, device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto drivers = devices_state(app).drivers;
  std::function<KeymapResult()> job = [drivers, c = *device, k = std::move(keymap)] {
    return write_murmex_keymap_blocking(*drivers, c, k);
  };
  auto written = co_await on_blocking_pool(app.runtime(), std::move(job), "write Murmex keymap task failed");
  if (!written) {
    kKeymapsLog.warn("[MurmexKeyboard] keymap write failed device_id={} protocol={}: {}", device_id,
              label_of(device->protocol), written.error());
    co_return written;
  }
  kKeymapsLog.info("[MurmexKeyboard] keymap write completed device_id={} protocol={} source={} writable={} key_count={} "
            "layer={} bindings={}",
            device_id, label_of(written->protocol), source_name(written->source), written->writable,
            written->key_count, written->layer, written->key_bindings.size());
  co_return written;
}

boost::asio::awaitable<KeymapResult> write_keyboard_profile_keymap_bindings(
    AppHandle app, MurmexKeyboardProfileKeymapWriteRequest request) {
  const std::uint8_t layer = request.layer.value_or(0);
  kKeymapsLog.info("[MurmexKeyboard] Keyboard Profile keymap write requested device_id={} layer={} bindings={}",
            request.device_id, layer, request.key_bindings.size());
  auto device = co_await look_up_murmex_device(app, request.device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto drivers = devices_state(app).drivers;
  std::function<KeymapResult()> job = [drivers, c = *device, layer, b = std::move(request.key_bindings)]() mutable {
    return write_keyboard_profile_keymap_bindings_blocking(*drivers, c, layer, std::move(b));
  };
  auto written = co_await on_blocking_pool(app.runtime(), std::move(job), "write Keyboard Profile keymap task failed");
  if (!written) {
    kKeymapsLog.warn("[MurmexKeyboard] Keyboard Profile keymap write failed device_id={} protocol={}: {}", device->device_id,
              label_of(device->protocol), written.error());
    co_return written;
  }
  kKeymapsLog.info("[MurmexKeyboard] Keyboard Profile keymap write completed device_id={} protocol={} source={} writable={} "
            "key_count={} layer={} bindings={}",
            device->device_id, label_of(written->protocol), source_name(written->source), written->writable,
            written->key_count, written->layer, written->key_bindings.size());
  co_return written;
}

model::MurmexDeviceConfig get_murmex_device_config(const AppHandle& app) {
  auto stored = settings_store::load_config_value<model::MurmexDeviceConfig>(app, model::kDeviceConfigKey);
  if (!stored) return model::MurmexDeviceConfig{};
  return model::normalize_config(std::move(*stored));
}

base::Result<model::MurmexDeviceConfig> set_murmex_device_config(const AppHandle& app,
                                                                 model::MurmexDeviceConfig config) {
  auto normalized = model::normalize_config(std::move(config));
  if (auto saved = settings_store::save_config_value(app, model::kDeviceConfigKey, normalized); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return normalized;
}

model::MurmexDeviceConfig runtime_config_for_device(const MurmexDeviceCandidate& device,
                                                    model::MurmexDeviceConfig config) {
  config.enabled = true;
  config.selected_device_id = device.device_id;
  if (!base::text::is_blank(device.product)) config.product = device.product;
  if (device.model_id) config.model_id = *device.model_id;
  return model::normalize_config(std::move(config));
}

void register_commands(ipc::CommandTable& table) {
  register_lighting_commands(table);
  table.add_async<ipc::NoArgs>("discover_murmex_devices", [](ipc::CommandContext context, ipc::NoArgs) {
    return discover_murmex_devices_safe(context.app, KeyboardAudioRoutingMode::Deferred);
  });
  table.add_sync<ipc::NoArgs>("get_murmex_device_config", [](const ipc::CommandContext& context, ipc::NoArgs) {
    return base::Result<model::MurmexDeviceConfig>(get_murmex_device_config(context.app));
  });
  table.add_sync<SetConfigArgs>("set_murmex_device_config", [](const ipc::CommandContext& context, SetConfigArgs args) {
    return set_murmex_device_config(context.app, std::move(args.config));
  });
  table.add_async<DeviceIdArgs>("read_murmex_keymap", [](ipc::CommandContext context, DeviceIdArgs args) {
    return read_murmex_keymap(context.app, std::move(args.device_id));
  });
  table.add_async<WriteKeymapArgs>("write_murmex_keymap", [](ipc::CommandContext context, WriteKeymapArgs args) {
    return write_murmex_keymap(context.app, std::move(args.device_id), std::move(args.keymap));
  });
  table.add_async<ProfileWriteArgs>("write_keyboard_profile_keymap_bindings",
                                    [](ipc::CommandContext context, ProfileWriteArgs args) {
                                      return write_keyboard_profile_keymap_bindings(context.app,
                                                                                    std::move(args.request));
                                    });
}

}  // namespace app_lib::murmex_devices
