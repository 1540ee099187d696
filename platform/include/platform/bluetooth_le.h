// Bluetooth LE central: the calls and callbacks a GATT client needs of a peripheral the
// system already has connected (retrieve it, attach, discover a service and its
// characteristics, switch notifications, receive values). The shape follows the
// system's Bluetooth LE framework (CoreBluetooth): states are its raw numbers, and every
// callback of one central runs on that central's one serial callback queue, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::ble {

// The central's state (CBManagerState raw values).
inline constexpr int kStateUnknown = 0;
inline constexpr int kStateResetting = 1;
inline constexpr int kStateUnsupported = 2;
inline constexpr int kStateUnauthorized = 3;
inline constexpr int kStatePoweredOff = 4;
inline constexpr int kStatePoweredOn = 5;

// A peripheral's state (CBPeripheralState raw values).
inline constexpr int kPeripheralDisconnected = 0;
inline constexpr int kPeripheralConnecting = 1;
inline constexpr int kPeripheralConnected = 2;
inline constexpr int kPeripheralDisconnecting = 3;

// The Notify bit of a characteristic's properties.
inline constexpr std::uint8_t kPropertyNotify = 0x10;

// Whether two UUID texts name the same UUID: 16- and 32-bit short forms stand for the
// Bluetooth base UUID with those bits, letter case is ignored ("FFF0" equals
// "0000fff0-0000-1000-8000-00805f9b34fb").
[[nodiscard]] bool same_uuid(std::string_view a, std::string_view b);

// The identifier of the peripheral with Bluetooth address `address` ("AA:BB:CC:DD:EE:FF",
// colons optional, either letter case): "00000000-0000-0000-0000-" followed by the
// address's 12 hex digits in lower case, the form centrals over BlueZ report and the
// keyboard's physical identity takes. None when `address` is no Bluetooth address.
[[nodiscard]] std::optional<std::string> identifier_for_address(std::string_view address);

// An error a callback reports (NSError's parts).
struct BleError {
  std::string localized_description;
  std::string domain;
  std::int64_t code = 0;
  friend bool operator==(const BleError&, const BleError&) = default;
};

struct GattCharacteristic {
  std::string uuid;
  std::uint8_t properties = 0;
  bool is_notifying = false;
  friend bool operator==(const GattCharacteristic&, const GattCharacteristic&) = default;
};

struct GattService {
  std::string uuid;
  // None until the characteristics of the service were discovered.
  std::optional<std::vector<GattCharacteristic>> characteristics;
  friend bool operator==(const GattService&, const GattService&) = default;
};

class BluetoothLeCentral;

// Callbacks about the central and its connections. On the callback queue.
class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void did_update_state(BluetoothLeCentral& central, int state) = 0;
  virtual void did_connect(BluetoothLeCentral& central, const std::string& peripheral_id) = 0;
  virtual void did_disconnect(BluetoothLeCentral& central, const std::string& peripheral_id,
                              const std::optional<BleError>& error) = 0;
  virtual void did_fail_to_connect(BluetoothLeCentral& central, const std::string& peripheral_id,
                                   const std::optional<BleError>& error) = 0;
};

// Callbacks about one peripheral's GATT client. On the callback queue.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void did_discover_services(BluetoothLeCentral& central, const std::string& peripheral_id,
                                     const std::optional<BleError>& error) = 0;
  virtual void did_discover_characteristics(BluetoothLeCentral& central, const std::string& peripheral_id,
                                            const std::string& service_uuid,
                                            const std::optional<BleError>& error) = 0;
  virtual void did_update_notification_state(BluetoothLeCentral& central, const std::string& peripheral_id,
                                             const GattCharacteristic& characteristic,
                                             const std::optional<BleError>& error) = 0;
  // `value` is empty when the characteristic has no value.
  virtual void did_update_value(BluetoothLeCentral& central, const std::string& peripheral_id,
                                const std::string& characteristic_uuid, std::span<const std::uint8_t> value,
                                const std::optional<BleError>& error) = 0;
};

// One central. Thread-safe; calls never block on the callback queue. Delegates are held
// weakly, as the system does: the owner keeps them alive.
class BluetoothLeCentral {
 public:
  virtual ~BluetoothLeCentral() = default;

  virtual void set_delegate(std::weak_ptr<CentralDelegate> delegate) = 0;
  [[nodiscard]] virtual int state() const = 0;
  // Identifiers (the system's textual form) of connected peripherals offering any of
  // `service_uuids`.
  [[nodiscard]] virtual std::vector<std::string> retrieve_connected_peripherals(
      const std::vector<std::string>& service_uuids) = 0;
  // Attaches a GATT client; did_connect follows once the peripheral is there. The
  // request stays pending while the peripheral is away. This central never cancels the
  // system's own connection.
  virtual void connect(const std::string& peripheral_id) = 0;
  [[nodiscard]] virtual int peripheral_state(const std::string& peripheral_id) const = 0;
  // An empty pointer removes the delegate.
  virtual void set_peripheral_delegate(const std::string& peripheral_id,
                                       std::weak_ptr<PeripheralDelegate> delegate) = 0;
  // Whether `delegate` is the peripheral's delegate now (another owner may have set its own).
  [[nodiscard]] virtual bool peripheral_delegate_is(const std::string& peripheral_id,
                                                    const PeripheralDelegate* delegate) const = 0;
  // Removes the peripheral's delegate only while it is `delegate`: whether it was removed.
  virtual bool clear_peripheral_delegate_if(const std::string& peripheral_id, const PeripheralDelegate* delegate) = 0;
  virtual void discover_services(const std::string& peripheral_id, const std::vector<std::string>& service_uuids) = 0;
  virtual void discover_characteristics(const std::string& peripheral_id, const std::string& service_uuid,
                                        const std::vector<std::string>& characteristic_uuids) = 0;
  // The discovered services in order; none before a discovery.
  [[nodiscard]] virtual std::optional<std::vector<GattService>> services(const std::string& peripheral_id) const = 0;
  virtual void set_notify_value(const std::string& peripheral_id, const std::string& service_uuid,
                                const std::string& characteristic_uuid, bool enabled) = 0;
  // The peripherals the system knows among `identifiers` (retrieval by identifier), in
  // the system's order; unknown identifiers are left out. Never connects.
  [[nodiscard]] virtual std::vector<std::string> retrieve_peripherals(const std::vector<std::string>& identifiers) {
    (void)identifiers;
    return {};
  }
  // A retrieved peripheral's name as the system reports it; none when it has none.
  [[nodiscard]] virtual std::optional<std::string> peripheral_name(const std::string& peripheral_id) const {
    (void)peripheral_id;
    return std::nullopt;
  }
};

// Makes one central per query (a manager created with its delegate and queue): the new
// central reports its state to `delegate` once after creation, as the system does, and
// again on every change. Releasing the last reference ends the central. Thread-safe.
class CentralFactory {
 public:
  virtual ~CentralFactory() = default;
  [[nodiscard]] virtual std::shared_ptr<BluetoothLeCentral> create_central(std::string queue_label,
                                                                           std::weak_ptr<CentralDelegate> delegate) = 0;
};

// A factory for a machine without a Bluetooth LE stack: every central is unsupported (2),
// reports that once from the creating thread, and finds no peripheral.
[[nodiscard]] CentralFactory& unavailable_central_factory();

// The product's factory on Linux: centrals over BlueZ on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set), each with its own bus connection and callback
// queue. States: 0 before BlueZ's first answer; 5 and 4 for the first adapter powered on
// and off, 1 while it turns on or off; 2 with no adapter, no owner of org.bluez or no
// system bus; 3 when the bus denies access. A device's identifier is
// `identifier_for_address` of its address; it counts as connected for
// retrieve_connected_peripherals while BlueZ says Connected and it has a GATT service of
// a UUID asked for. connect completes once the device is Connected with its services
// resolved (Device1.Connect is asked for when it is not connected) and a GATT client ends
// when Connected turns false or BlueZ goes away; the system's connection is never
// cancelled. Notifications switch with StartNotify and StopNotify, acknowledged by
// Notifying; every new Value is delivered. Each BlueZ request is bounded at 1.5 s.
[[nodiscard]] CentralFactory& bluez_central_factory();

// ---- adapter scans (a central library's adapters and the advertisements they see) ----

// What a peripheral advertised.
struct AdvertisedProperties {
  std::optional<std::string> local_name;
  std::vector<std::string> services;  // service UUID texts
  friend bool operator==(const AdvertisedProperties&, const AdvertisedProperties&) = default;
};

// A peripheral an adapter has seen. Thread-safe.
class ScannedPeripheral {
 public:
  virtual ~ScannedPeripheral() = default;
  // The adapter-reported address in its text form.
  [[nodiscard]] virtual std::string address() const = 0;
  // None when the adapter holds no advertisement for it. Error: the library's text.
  [[nodiscard]] virtual base::Result<std::optional<AdvertisedProperties>> properties() = 0;
  [[nodiscard]] virtual base::Result<bool> is_connected() = 0;
};

// One Bluetooth LE adapter. Thread-safe; a call may wait for one request to the system's
// Bluetooth service (bounded), so callers off the blocking pool hand it there.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // Starts scanning for advertisements of any peripheral (no filter).
  [[nodiscard]] virtual base::Status start_scan() = 0;
  [[nodiscard]] virtual base::Status stop_scan() = 0;
  // Every peripheral seen so far.
  [[nodiscard]] virtual base::Result<std::vector<std::shared_ptr<ScannedPeripheral>>> peripherals() = 0;
};

class AdapterManager {
 public:
  virtual ~AdapterManager() = default;
  [[nodiscard]] virtual base::Result<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
};

// The product's adapter manager on Linux: BlueZ's adapters on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set), in object-path order; none without a system bus or
// without bluetoothd. Each listing has a bus connection of its own that its adapters
// share: a scan is Adapter1.SetDiscoveryFilter({"Transport": "le"}) and StartDiscovery
// (no scan when the filter is refused) until StopDiscovery, and ends
// with the adapters. The peripherals are the adapter's Device1 objects: address the
// identifier form (`identifier_for_address`, as the centrals name the same device),
// local name from Name, services from UUIDs, connected from Connected. Errors are BlueZ's
// or the bus's messages; each request is bounded at 1.5 s.
[[nodiscard]] AdapterManager& bluez_adapter_manager();

// A central for a machine without a Bluetooth LE stack: its state is unsupported (2) for
// good, it finds no peripheral and never calls back.
[[nodiscard]] std::shared_ptr<BluetoothLeCentral> unavailable_bluetooth_le_central();

}  // namespace platform::ble
