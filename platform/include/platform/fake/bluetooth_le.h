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
  std::optional<std::string> name{};       // the name the system reports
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
  [[nodiscard]] bool peripheral_delegate_is(const std::string& peripheral_id,
                                            const ble::PeripheralDelegate* delegate) const override;
  bool clear_peripheral_delegate_if(const std::string& peripheral_id,
                                    const ble::PeripheralDelegate* delegate) override;
  void discover_services(const std::string& peripheral_id, const std::vector<std::string>& service_uuids) override;
  void discover_characteristics(const std::string& peripheral_id, const std::string& service_uuid,
                                const std::vector<std::string>& characteristic_uuids) override;
  [[nodiscard]] std::optional<std::vector<ble::GattService>> services(const std::string& peripheral_id) const override;
  void set_notify_value(const std::string& peripheral_id, const std::string& service_uuid,
                        const std::string& characteristic_uuid, bool enabled) override;
  [[nodiscard]] std::vector<std::string> retrieve_peripherals(const std::vector<std::string>& identifiers) override;
  [[nodiscard]] std::optional<std::string> peripheral_name(const std::string& peripheral_id) const override;

  // ---- scripting ----
  void add_peripheral(FakePeripheralSpec spec);
  // A new state, reported to the delegate. Leaving powered-on ends every GATT client
  // without a disconnect callback; with power back, pending attach requests complete.
  void set_state(int state);
  // Reports the current state to the delegate (as a new manager does once).
  void announce_state();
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

// Makes fake centrals per query, each with the peripherals and state given here; the
// new central announces its state unless told to stay silent. Thread-safe.
class FakeCentralFactory final : public ble::CentralFactory {
 public:
  explicit FakeCentralFactory(int state = ble::kStatePoweredOn) : state_(state) {}
  [[nodiscard]] std::shared_ptr<ble::BluetoothLeCentral> create_central(
      std::string queue_label, std::weak_ptr<ble::CentralDelegate> delegate) override;

  void set_state(int state);
  void add_peripheral(FakePeripheralSpec spec);
  // A central that never reports its state (the wait for it runs out).
  void stay_silent(bool silent);
  // The queue labels of the centrals made, in order.
  [[nodiscard]] std::vector<std::string> created() const;
  // The calls of every central made, in order of creation.
  [[nodiscard]] std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  int state_;
  bool silent_ = false;
  std::vector<FakePeripheralSpec> peripherals_;
  std::vector<std::string> created_;
  std::vector<std::weak_ptr<FakeBluetoothLeCentral>> centrals_;
  std::vector<std::string> calls_of_gone_;
};

// One peripheral an adapter sees.
struct FakeAdvertisement {
  std::string address;
  std::optional<ble::AdvertisedProperties> properties;  // none: no advertisement held
  bool connected = false;
  std::optional<std::string> properties_error{};
  std::optional<std::string> connected_error{};
};

// An adapter whose scans see the advertisements given; records its calls
// ("start_scan", "stop_scan", "peripherals"). Thread-safe.
class FakeBleAdapter final : public ble::Adapter {
 public:
  [[nodiscard]] base::Status start_scan() override;
  [[nodiscard]] base::Status stop_scan() override;
  [[nodiscard]] base::Result<std::vector<std::shared_ptr<ble::ScannedPeripheral>>> peripherals() override;

  void add_advertisement(FakeAdvertisement advertisement);
  void fail_start(std::optional<std::string> error);
  void fail_stop(std::optional<std::string> error);
  void fail_peripherals(std::optional<std::string> error);
  [[nodiscard]] std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<FakeAdvertisement> seen_;
  std::optional<std::string> start_error_, stop_error_, peripherals_error_;
  bool scanned_ = false;
  std::vector<std::string> calls_;
};

class FakeAdapterManager final : public ble::AdapterManager {
 public:
  [[nodiscard]] base::Result<std::vector<std::shared_ptr<ble::Adapter>>> adapters() override;
  void add_adapter(std::shared_ptr<FakeBleAdapter> adapter);
  void fail(std::optional<std::string> error);
  // How often the adapters were listed.
  [[nodiscard]] std::size_t listings() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeBleAdapter>> adapters_;
  std::optional<std::string> error_;
  std::size_t listings_ = 0;
};

}  // namespace platform::fake
