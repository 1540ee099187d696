// A scriptable Bluetooth LE central for tests: peripherals with GATT services that the
// test describes, one serial callback queue thread that calls the delegates in order,
// scripted faults (a power change, a disconnection and return, an unacknowledged
// notification switch, a peripheral-side disable) and a record of the calls made.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth_le.h"

namespace platform::fake {

// How a test describes one peripheral.
struct FakePeripheralSpec {
  std::string id;
  std::vector<ble::GattService> services;  // characteristics as they will be discovered
  bool connected = true;                   // connected to the system
};

class FakeBluetoothLeCentral final : public ble::BluetoothLeCentral {
 public:
  // Told on the callback queue whenever a characteristic's notification switch changed
  // (by the central or by the peripheral).
  using NotifyObserver = std::function<void(const std::string& peripheral_id, const std::string& characteristic_uuid,
                                            bool notifying)>;

  // Starts the callback queue thread, named `queue_label` (cut to 15 bytes).
  explicit FakeBluetoothLeCentral(std::string queue_label, int state = ble::kStatePoweredOn);
  ~FakeBluetoothLeCentral() override;
  FakeBluetoothLeCentral(const FakeBluetoothLeCentral&) = delete;
  FakeBluetoothLeCentral& operator=(const FakeBluetoothLeCentral&) = delete;

  // ---- the central ----
  void set_delegate(std::weak_ptr<ble::CentralDelegate> delegate) override;
  [[nodiscard]] int state() const override;
  [[nodiscard]] std::vector<std::string> retrieve_connected_peripherals(
      const std::vector<std::string>& service_uuids) override;
  void connect(const std::string& peripheral_id) override;
  [[nodiscard]] int peripheral_state(const std::string& peripheral_id) const override;
  void set_peripheral_delegate(const std::string& peripheral_id,
                               std::weak_ptr<ble::PeripheralDelegate> delegate) override;
  void discover_services(const std::string& peripheral_id, const std::vector<std::string>& service_uuids) override;
  void discover_characteristics(const std::string& peripheral_id, const std::string& service_uuid,
                                const std::vector<std::string>& characteristic_uuids) override;
  [[nodiscard]] std::optional<std::vector<ble::GattService>> services(const std::string& peripheral_id) const override;
  void set_notify_value(const std::string& peripheral_id, const std::string& service_uuid,
                        const std::string& characteristic_uuid, bool enabled) override;

  // ---- scripting ----
  void add_peripheral(FakePeripheralSpec spec);
  // A new state, reported to the delegate. Leaving powered-on ends every GATT client
  // without a disconnect callback; with power back, pending attach requests complete.
  void set_state(int state);
  // The peripheral drops off: its GATT client is gone (did_disconnect, with `error`),
  // discoveries and notifications are forgotten.
  void disconnect_peripheral(const std::string& peripheral_id, std::optional<ble::BleError> error = std::nullopt);
  // The peripheral is back with the system; a pending connect request completes.
  void reconnect_peripheral(const std::string& peripheral_id);
  // Requests to switch notifications to `value` are not acknowledged from now on (or
  // acknowledged again).
  void ignore_notify_requests(bool value, bool ignore);
  // The peripheral switches a notification off by itself.
  void peripheral_disables_notification(const std::string& peripheral_id, const std::string& characteristic_uuid);
  // The peripheral sends a value; delivered only while the characteristic notifies and
  // the client is connected. Returns whether it was queued for the delegate.
  bool notify(const std::string& peripheral_id, const std::string& characteristic_uuid,
              std::vector<std::uint8_t> value);
  void set_notify_observer(NotifyObserver observer);

  // ---- record ----
  // "connect <id>", "discover_services <id> FFF0", "set_notify <id> FFF1 true", ...
  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] bool has_peripheral_delegate(const std::string& peripheral_id) const;
  [[nodiscard]] bool notifying(const std::string& peripheral_id, const std::string& characteristic_uuid) const;
  // Blocks until the callback queue has run everything posted so far.
  void wait_idle() const;

 private:
  struct Peripheral {
    FakePeripheralSpec spec;
    bool client_connected = false;
    bool connect_pending = false;
    std::optional<std::vector<ble::GattService>> discovered;
    std::map<std::string, bool> notifying;  // by characteristic UUID, as the peripheral declares it
    std::weak_ptr<ble::PeripheralDelegate> delegate;
  };

  void post(std::function<void()> job);
  void run_queue();
  Peripheral* find(const std::string& id);
  const Peripheral* find(const std::string& id) const;
  void post_disconnect(Peripheral& p, std::optional<ble::BleError> error);  // mu_ held
  void post_notify_state(Peripheral& p, const std::string& characteristic_uuid, bool notifying);  // mu_ held

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_job_ = false;
  bool stopping_ = false;
  int state_;
  std::weak_ptr<ble::CentralDelegate> delegate_;
  std::map<std::string, Peripheral> peripherals_;
  std::optional<bool> ignored_true_;
  std::optional<bool> ignored_false_;
  NotifyObserver observer_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

}  // namespace platform::fake
