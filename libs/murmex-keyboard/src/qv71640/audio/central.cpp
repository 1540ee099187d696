// The keyboard microphone's Bluetooth LE layer: delegates, registries, cadence and waits.
#include "murmex_keyboard/qv71640/audio/central.h"

#include <fmt/format.h>

#include "base/runtime/blocking.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

namespace ble = platform::ble;
using namespace std::chrono_literals;
constexpr auto kBluetoothWait = 8s;

std::string error_text(const ble::BleError& e) {
  return fmt::format("{} domain={} code={}", e.localized_description, e.domain, e.code);
}

}  // namespace

std::string manager_state_text(int state) { return fmt::format("CBManagerState({})", state); }

void Qv71640NotificationCadence::record() {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  if (last_at_ && now - *last_at_ >= kBurstGap) {
    burst_count_ = 0;
    first_at_.reset();
    last_at_.reset();
  }
  if (!first_at_) first_at_ = now;
  last_at_ = now;
  if (burst_count_ != UINT64_MAX) ++burst_count_;
}

void Qv71640NotificationCadence::clear() {
  std::lock_guard lock(mu_);
  burst_count_ = 0;
  first_at_.reset();
  last_at_.reset();
}

Qv71640NotificationCadence::Snapshot Qv71640NotificationCadence::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot s{burst_count_, {}};
  if (first_at_ && last_at_) s.span = *last_at_ - *first_at_;
  return s;
}

void NativeEventSender::send(NativeEvent event) const {
  if (event.kind == NativeEvent::Kind::Value) {
    if (cadence) cadence->record();
    auto sent = queue.try_send(std::move(event));
    if (!sent && sent.error().is_full()) dropped_notifications->fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  (void)queue.blocking_send(std::move(event));
}

std::shared_ptr<ConnectedPeripheralDelegate> ConnectedPeripheralDelegate::new_with_sender(NativeEventSender sender) {
  return std::shared_ptr<ConnectedPeripheralDelegate>(new ConnectedPeripheralDelegate(std::move(sender)));
}

void ConnectedPeripheralDelegate::did_discover_services(ble::BluetoothLeCentral& central,
                                                        const std::string& peripheral_id,
                                                        const std::optional<ble::BleError>& error) {
  if (error) return sender_.send(NativeEvent::failed(error_text(*error)));
  const auto services = central.services(peripheral_id);
  if (!services) return sender_.send(NativeEvent::failed("QV71640 connected keyboard did not expose GATT services"));
  for (const auto& s : *services) {
    if (ble::same_uuid(s.uuid, kAudioServiceUuid)) {
      central.discover_characteristics(peripheral_id, s.uuid, {std::string(kAudioCharacteristicUuid)});
      return;
    }
  }
  sender_.send(NativeEvent::failed("connected keyboard does not expose the QV71640 FFF0 service"));
}

void ConnectedPeripheralDelegate::did_discover_characteristics(ble::BluetoothLeCentral& central,
                                                               const std::string& peripheral_id,
                                                               const std::string& service_uuid,
                                                               const std::optional<ble::BleError>& error) {
  if (error) return sender_.send(NativeEvent::failed(error_text(*error)));
  if (!ble::same_uuid(service_uuid, kAudioServiceUuid)) return;
  const auto services = central.services(peripheral_id);
  const ble::GattService* service = nullptr;
  if (services) {
    for (const auto& s : *services) {
      if (ble::same_uuid(s.uuid, service_uuid)) {
        service = &s;
        break;
      }
    }
  }
  if (service == nullptr || !service->characteristics) {
    return sender_.send(NativeEvent::failed("QV71640 FFF0 service did not expose characteristics"));
  }
  for (const auto& c : *service->characteristics) {
    if (!is_audio_characteristic(c)) continue;
    if ((c.properties & ble::kPropertyNotify) == 0) {
      return sender_.send(NativeEvent::failed("QV71640 FFF1 characteristic does not support Notify"));
    }
    central.set_notify_value(peripheral_id, service->uuid, c.uuid, true);
    return;
  }
  sender_.send(NativeEvent::failed("QV71640 FFF1 notification characteristic was not found"));
}

void ConnectedPeripheralDelegate::did_update_notification_state(ble::BluetoothLeCentral&, const std::string&,
                                                                const ble::GattCharacteristic& characteristic,
                                                                const std::optional<ble::BleError>& error) {
  if (error) return sender_.send(NativeEvent::failed(error_text(*error)));
  if (!is_audio_characteristic(characteristic)) return;
  sender_.send(NativeEvent::notification_state(characteristic.is_notifying));
}

void ConnectedPeripheralDelegate::did_update_value(ble::BluetoothLeCentral&, const std::string&,
                                                   const std::string& characteristic_uuid,
                                                   std::span<const std::uint8_t> value,
                                                   const std::optional<ble::BleError>& error) {
  if (error) return sender_.send(NativeEvent::failed(error_text(*error)));
  if (!ble::same_uuid(characteristic_uuid, kAudioCharacteristicUuid)) return;
  sender_.send(NativeEvent::value_of(std::vector<std::uint8_t>(value.begin(), value.end())));
}

// The state delegate: holds its manager weakly (the manager owns it).
class SharedCentralManager::StateDelegate final : public ble::CentralDelegate {
 public:
  explicit StateDelegate(std::weak_ptr<SharedCentralManager> manager) : manager_(std::move(manager)) {}
  void did_update_state(ble::BluetoothLeCentral&, int state) override {
    if (auto m = manager_.lock()) m->broadcast_manager_state(state);
  }
  void did_connect(ble::BluetoothLeCentral&, const std::string& id) override {
    if (auto m = manager_.lock()) m->route_peripheral_event(id, NativeEvent::connected());
  }
  void did_disconnect(ble::BluetoothLeCentral&, const std::string& id,
                      const std::optional<ble::BleError>& error) override {
    std::string text = "QV71640 Bluetooth peripheral disconnected";
    if (error) text += ": " + error->localized_description;
    if (auto m = manager_.lock()) m->route_peripheral_event(id, NativeEvent::disconnected(std::move(text)));
  }
  void did_fail_to_connect(ble::BluetoothLeCentral&, const std::string& id,
                           const std::optional<ble::BleError>& error) override {
    std::string text = error ? error->localized_description : std::string("QV71640 CoreBluetooth attach failed");
    if (auto m = manager_.lock()) m->route_peripheral_event(id, NativeEvent::failed(std::move(text)));
  }

 private:
  std::weak_ptr<SharedCentralManager> manager_;
};

SharedCentralManager::SharedCentralManager(std::shared_ptr<ble::BluetoothLeCentral> central, base::rt::Clock& clock)
    : central_(std::move(central)), clock_(&clock) {}

std::shared_ptr<SharedCentralManager> SharedCentralManager::create(std::shared_ptr<ble::BluetoothLeCentral> central,
                                                                   base::rt::Clock& clock) {
  std::shared_ptr<SharedCentralManager> manager(new SharedCentralManager(std::move(central), clock));
  manager->delegate_ = std::make_shared<StateDelegate>(manager);
  manager->central_->set_delegate(manager->delegate_);
  return manager;
}

EventReceiver SharedCentralManager::register_manager_state_listener() {
  auto [tx, rx] = base::rt::unbounded_channel<NativeEvent>();
  std::lock_guard lock(state_listeners_mu_);
  state_listeners_.push_back(std::move(tx));
  return std::move(rx);
}

EventReceiver SharedCentralManager::register_peripheral_listener(const std::string& peripheral_id) {
  auto [tx, rx] = base::rt::unbounded_channel<NativeEvent>();
  std::lock_guard lock(peripheral_listeners_mu_);
  peripheral_listeners_.insert_or_assign(peripheral_id, std::move(tx));
  return std::move(rx);
}

void SharedCentralManager::route_peripheral_event(const std::string& peripheral_id, NativeEvent event) {
  std::lock_guard lock(peripheral_listeners_mu_);
  auto it = peripheral_listeners_.find(peripheral_id);
  if (it != peripheral_listeners_.end()) (void)it->second.send(std::move(event));
}

void SharedCentralManager::broadcast_manager_state(int state) {
  std::lock_guard lock(state_listeners_mu_);
  std::erase_if(state_listeners_, [&](const base::rt::UnboundedSender<NativeEvent>& tx) {
    return !tx.send(NativeEvent::manager_state(state)).has_value();
  });
}

std::size_t SharedCentralManager::manager_state_listeners() const {
  std::lock_guard lock(state_listeners_mu_);
  return state_listeners_.size();
}

std::expected<std::optional<NativeEvent>, std::string> receive_before(EventReceiver& rx, base::rt::Clock& clock,
                                                                     base::rt::Clock::TimePoint deadline) {
  if (clock.now() >= deadline) return std::optional<NativeEvent>{};
  auto got = base::rt::blocking_recv_until(rx, clock, deadline);
  if (!got) return std::optional<NativeEvent>{};
  if (!*got) return std::unexpected(std::string(kCallbackChannelEnded));
  return std::move(*got);
}

std::expected<void, std::string> wait_until_powered_on(SharedCentralManager& manager, EventReceiver& state_listener) {
  const auto unavailable = [](int state) {
    return "CoreBluetooth is unavailable for QV71640 audio: " + manager_state_text(state);
  };
  const int state = manager.central().state();
  if (state == ble::kStatePoweredOn) return {};
  if (state >= ble::kStateUnsupported && state <= ble::kStatePoweredOff) return std::unexpected(unavailable(state));
  auto& clock = manager.clock();
  const auto deadline = clock.now() + kBluetoothWait;
  for (;;) {
    auto event = receive_before(state_listener, clock, deadline);
    if (!event) return std::unexpected(event.error());
    if (!*event) return std::unexpected(std::string("CoreBluetooth did not become ready for QV71640 audio"));
    const NativeEvent& e = **event;
    switch (e.kind) {
      case NativeEvent::Kind::ManagerState:
        if (e.state == ble::kStateUnknown || e.state == ble::kStateResetting) break;
        if (e.state == ble::kStatePoweredOn) return {};
        if (e.state >= ble::kStateUnsupported && e.state <= ble::kStatePoweredOff) {
          return std::unexpected(unavailable(e.state));
        }
        return std::unexpected("CoreBluetooth returned an unknown QV71640 state: " + manager_state_text(e.state));
      case NativeEvent::Kind::Disconnected:
      case NativeEvent::Kind::Failed:
        return std::unexpected(e.text);
      default:
        break;
    }
  }
}

std::expected<void, std::string> wait_until_client_connected(SharedCentralManager& manager,
                                                             EventReceiver& peripheral_listener) {
  auto& clock = manager.clock();
  const auto deadline = clock.now() + kBluetoothWait;
  for (;;) {
    auto event = receive_before(peripheral_listener, clock, deadline);
    if (!event) return std::unexpected(event.error());
    if (!*event) return std::unexpected(std::string("timed out attaching to the connected QV71640 GATT peripheral"));
    const NativeEvent& e = **event;
    if (e.kind == NativeEvent::Kind::Connected) return {};
    if (e.kind == NativeEvent::Kind::Disconnected || e.kind == NativeEvent::Kind::Failed) {
      return std::unexpected(e.text);
    }
  }
}

bool is_audio_characteristic(const ble::GattCharacteristic& characteristic) {
  return ble::same_uuid(characteristic.uuid, kAudioCharacteristicUuid);
}

std::optional<AudioCharacteristic> find_audio_characteristic(const ble::BluetoothLeCentral& central,
                                                             const std::string& peripheral_id) {
  const auto services = central.services(peripheral_id);
  if (!services) return std::nullopt;
  for (const auto& s : *services) {
    if (!s.characteristics) continue;
    for (const auto& c : *s.characteristics) {
      if (is_audio_characteristic(c)) return AudioCharacteristic{s.uuid, c};
    }
  }
  return std::nullopt;
}

}  // namespace murmex_keyboard::qv71640::audio
