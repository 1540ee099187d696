// Android-TV voice remotes: scan, connected-remote query, delegate and capability rule.
#include "murmex_keyboard/android_tv_remote/android_tv.h"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/core.h>

#include "base/runtime/blocking.h"
#include "base/text.h"
#include "murmex_keyboard/zmk_studio/client.h"

namespace murmex_keyboard::android_tv_remote {

namespace ble = platform::ble;

namespace {

constexpr driver::KeyboardCapabilities kAndroidTvCapabilities{.input_monitoring = true};
constexpr std::string_view kCharacteristics[] = {"AB5E0002", "AB5E0003", "AB5E0004"};

std::string characteristic_prefix(std::string_view uuid) {
  return base::text::to_ascii_upper(uuid.substr(0, std::min<std::size_t>(8, uuid.size())));
}

std::string lower_trimmed(std::string_view s) { return base::text::to_ascii_lower(base::text::trim(s)); }

}  // namespace

bool is_remote_name_hint(std::string_view name) {
  const std::string lower = lower_trimmed(name);
  for (const std::string_view hint : {"xiaomi", "小米", "mi remote", "bluetooth remote", "bt remote", "remote control"}) {
    if (lower.find(hint) != std::string::npos) return true;
  }
  return false;
}

void push_candidate(std::vector<AtvvRemoteCandidate>& remotes, AtvvRemoteCandidate remote) {
  const bool known = std::any_of(remotes.begin(), remotes.end(), [&](const AtvvRemoteCandidate& r) {
    return base::text::equals_ignore_ascii_case(r.address, remote.address);
  });
  if (!known) remotes.push_back(std::move(remote));
}

base::Result<std::vector<AtvvRemoteCandidate>> connected_candidates(const KeyboardPlatform& platform) {
  auto [tx, rx] = base::rt::unbounded_channel<NativeEvent>();
  auto delegate = std::make_shared<MurmexAtvvPeripheralDelegate>(std::move(tx));
  auto central = platform.centrals->create_central(std::string(kAtvvQueueLabel), delegate);

  // wait_until_powered_on
  const auto deadline = platform.clock->now() + std::chrono::seconds(8);
  for (;;) {
    auto event = base::rt::blocking_recv_until(rx, *platform.clock, deadline);
    if (!event) return base::fail("CoreBluetooth did not become ready for ATVV");
    if (!*event) return base::fail("ATVV CoreBluetooth delegate stopped unexpectedly");
    if (const auto* s = std::get_if<ManagerState>(&**event)) {
      if (s->state == ble::kStatePoweredOn) break;
      if (s->state == ble::kStateUnsupported || s->state == ble::kStateUnauthorized ||
          s->state == ble::kStatePoweredOff) {
        return base::fail(fmt::format("CoreBluetooth is unavailable for ATVV: CBManagerState({})", s->state));
      }
      continue;  // unknown or resetting: keep waiting
    }
    if (const auto* f = std::get_if<Failed>(&**event)) return base::fail(f->message);
  }

  std::vector<AtvvRemoteCandidate> remotes;
  for (const std::string& id : central->retrieve_connected_peripherals({std::string(kAtvvServiceUuidUpper)})) {
    remotes.push_back(AtvvRemoteCandidate{.address = id,
                                          .service_uuids = {std::string(kAtvvServiceUuid)},
                                          .source = "core_bluetooth_connected",
                                          .name = central->peripheral_name(id),
                                          .connected = true,
                                          .has_atvv_service = true,
                                          .has_hid_service = std::nullopt,
                                          .has_battery_service = std::nullopt});
  }
  return remotes;
}

void attach_android_tv_capabilities(KeyboardCandidate& candidate, const AtvvRemoteCandidate& remote) {
  candidate.microphone = driver::KeyboardMicrophoneCapability{
      .peripheral_id = remote.address, .service_uuid = std::string(kAtvvServiceUuid), .supported = true};
  candidate.capabilities.microphone = true;
  if (remote.has_battery_service == true) candidate.capabilities.battery = true;
}

void apply_android_tv_capabilities(std::vector<KeyboardCandidate>& candidates,
                                   const std::vector<AtvvRemoteCandidate>& remotes) {
  std::vector<KeyboardCandidate*> tv;
  for (auto& c : candidates) {
    if (c.protocol == driver::KeyboardProtocol::AndroidTv) tv.push_back(&c);
  }
  std::vector<const AtvvRemoteCandidate*> atvv;
  for (const auto& r : remotes) {
    if (r.has_atvv_service) atvv.push_back(&r);
  }
  if (tv.size() == 1 && atvv.size() == 1) {
    attach_android_tv_capabilities(*tv.front(), *atvv.front());
    return;
  }
  for (KeyboardCandidate* c : tv) {
    if (!c->product) continue;
    const std::string key = lower_trimmed(*c->product);
    const auto same = std::count_if(tv.begin(), tv.end(), [&](const KeyboardCandidate* o) {
      return o->product && lower_trimmed(*o->product) == key;
    });
    std::vector<const AtvvRemoteCandidate*> matches;
    for (const auto* r : atvv) {
      if (r->name && lower_trimmed(*r->name) == key) matches.push_back(r);
    }
    if (same == 1 && matches.size() == 1) attach_android_tv_capabilities(*c, *matches.front());
  }
}

// ---- the delegate ----

void MurmexAtvvPeripheralDelegate::did_update_state(ble::BluetoothLeCentral&, int state) {
  send(ManagerState{state});
}

void MurmexAtvvPeripheralDelegate::did_connect(ble::BluetoothLeCentral&, const std::string&) { send(Connected{}); }

void MurmexAtvvPeripheralDelegate::did_discover_services(ble::BluetoothLeCentral& central,
                                                         const std::string& peripheral_id,
                                                         const std::optional<ble::BleError>& error) {
  if (error) return send(Failed{error->localized_description});
  const auto services = central.services(peripheral_id);
  if (services) {
    for (const auto& s : *services) {
      if (ble::same_uuid(s.uuid, kAtvvServiceUuid)) {
        std::vector<std::string> wanted;
        for (const auto prefix : kCharacteristics) wanted.push_back(std::string(prefix) + "-5A21-4F05-BC7D-AF01F617B664");
        central.discover_characteristics(peripheral_id, s.uuid, wanted);
        return;
      }
    }
  }
  send(Failed{"connected remote does not expose the ATVV service"});
}

void MurmexAtvvPeripheralDelegate::did_discover_characteristics(ble::BluetoothLeCentral& central,
                                                                const std::string& peripheral_id,
                                                                const std::string& service_uuid,
                                                                const std::optional<ble::BleError>& error) {
  if (error) return send(Failed{error->localized_description});
  if (!ble::same_uuid(service_uuid, kAtvvServiceUuid)) return;
  const auto services = central.services(peripheral_id);
  std::vector<ble::GattCharacteristic> found;
  if (services) {
    for (const auto& s : *services) {
      if (ble::same_uuid(s.uuid, service_uuid) && s.characteristics) found = *s.characteristics;
    }
  }
  std::map<std::string, std::string> by_prefix;
  for (const auto& c : found) by_prefix.emplace(characteristic_prefix(c.uuid), c.uuid);
  for (const auto prefix : kCharacteristics) {
    if (!by_prefix.contains(std::string(prefix))) {
      return send(Failed{fmt::format("ATVV characteristic {} was not found", prefix)});
    }
  }
  central.set_notify_value(peripheral_id, service_uuid, by_prefix["AB5E0003"], true);
  central.set_notify_value(peripheral_id, service_uuid, by_prefix["AB5E0004"], true);
}

void MurmexAtvvPeripheralDelegate::did_update_notification_state(ble::BluetoothLeCentral&, const std::string&,
                                                                 const ble::GattCharacteristic& characteristic,
                                                                 const std::optional<ble::BleError>& error) {
  if (error) return send(Failed{error->localized_description});
  send(NotificationState{base::text::to_ascii_upper(characteristic.uuid)});
}

void MurmexAtvvPeripheralDelegate::did_update_value(ble::BluetoothLeCentral&, const std::string&,
                                                    const std::string& characteristic_uuid,
                                                    std::span<const std::uint8_t> value,
                                                    const std::optional<ble::BleError>& error) {
  if (error) return send(Failed{error->localized_description});
  send(Value{base::text::to_ascii_upper(characteristic_uuid), std::vector<std::uint8_t>(value.begin(), value.end())});
}

// ---- the driver ----

base::Result<std::vector<KeyboardCandidate>> AndroidTvKeyboardDriver::scan() const {
  auto devices = zmk_studio::list_hid_devices(*platform_->hid);
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::map<std::string, KeyboardCandidate> by_path;
  for (const auto& d : *devices) {
    if (!base::text::equals_ignore_ascii_case(d.transport, "bluetooth") || !d.product ||
        !is_remote_name_hint(*d.product)) {
      continue;
    }
    std::string usage = fmt::format("{:04x}:{:04x}", d.usage_page, d.usage);
    auto it = by_path.find(d.path);
    if (it != by_path.end()) {
      it->second.usages.push_back(std::move(usage));
      continue;
    }
    by_path.emplace(d.path, KeyboardCandidate{.transport = d.transport,
                                              .selector = "--protocol android_tv --path " + d.path,
                                              .usages = {std::move(usage)},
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
                                              .capabilities = kAndroidTvCapabilities,
                                              .protocol = driver::KeyboardProtocol::AndroidTv});
  }
  std::vector<KeyboardCandidate> out;
  for (auto& [path, c] : by_path) {
    std::sort(c.usages.begin(), c.usages.end());
    c.usages.erase(std::unique(c.usages.begin(), c.usages.end()), c.usages.end());
    out.push_back(std::move(c));
  }
  return out;
}

driver::KeyboardCapabilities AndroidTvKeyboardDriver::capabilities() const { return kAndroidTvCapabilities; }

}  // namespace murmex_keyboard::android_tv_remote
