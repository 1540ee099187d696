// The Bluetooth LE central over BlueZ on the system bus. Each central keeps its own
// connection and a copy of BlueZ's objects (adapters, devices, GATT services and
// characteristics) from GetManagedObjects and the object signals; calls read that copy
// and send BlueZ requests without waiting, and every callback goes through one serial
// callback queue thread.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dbus/connection.h"
#include "platform/bluetooth_le.h"

namespace platform::ble {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr std::string_view kAdapterInterface = "org.bluez.Adapter1";
constexpr std::string_view kDeviceInterface = "org.bluez.Device1";
constexpr std::string_view kServiceInterface = "org.bluez.GattService1";
constexpr std::string_view kCharacteristicInterface = "org.bluez.GattCharacteristic1";
// How long a notification switch-off nobody asked for waits for the link's end.
constexpr std::chrono::milliseconds kUnaskedOffDelay{250};

// One serial queue on a thread of its own; runs what is left when it is destroyed. The
// thread shares the queue's state, so that a queue destroyed from one of its own jobs (the
// last holder of the central let go of it in a callback) leaves its thread on live state:
// that thread finishes the job it is in and drops the jobs left, whose central is gone.
class CallbackQueue {
 public:
  explicit CallbackQueue(std::string label)
      : state_(std::make_shared<State>()),
        thread_([state = state_, label = std::move(label)] {
          pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
          run(*state);
        }) {}
  ~CallbackQueue() {
    const bool own_thread = thread_.get_id() == std::this_thread::get_id();
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      state_->abandoned = own_thread;
    }
    state_->cv.notify_all();
    if (own_thread) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mu);
      state_->jobs.push_back(std::move(job));
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool abandoned = false;  // destroyed from its own thread: what is left is not run
  };

  static void run(State& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      s.cv.wait(lock, [&] { return s.stopping || !s.jobs.empty(); });
      if (s.abandoned || s.jobs.empty()) return;
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct AdapterObject {
  bool powered = false;
  std::string power_state;  // BlueZ's PowerState where it has one
};

struct DeviceObject {
  std::string identifier;  // from the address; empty until the address is known
  std::optional<std::string> alias;
  bool connected = false;
  bool services_resolved = false;
};

struct ServiceObject {
  std::string uuid;
  std::string device;  // object path
};

struct CharacteristicObject {
  std::string uuid;
  std::string service;  // object path
  std::uint8_t properties = 0;
  bool notifying = false;
};

std::uint8_t properties_of(const std::vector<std::string>& flags) {
  static constexpr std::pair<std::string_view, std::uint8_t> kBits[] = {
      {"broadcast", 0x01}, {"read", 0x02},     {"write-without-response", 0x04}, {"write", 0x08},
      {"notify", 0x10},    {"indicate", 0x20}, {"authenticated-signed-writes", 0x40},
      {"extended-properties", 0x80}};
  std::uint8_t out = 0;
  for (const auto& flag : flags) {
    for (const auto& [name, bit] : kBits) {
      if (flag == name) out |= bit;
    }
  }
  return out;
}

bool wanted(const std::string& uuid, const std::vector<std::string>& filter) {
  return filter.empty() ||
         std::any_of(filter.begin(), filter.end(), [&](const std::string& u) { return same_uuid(uuid, u); });
}

// Reads one interface's "a{sv}" of the object at a path (consuming it); < 0 on a
// malformed message.
using InterfaceReader = std::function<int(const std::string& path, std::string_view interface, sd_bus_message* m)>;

// "a{sa{sv}}" of the object at `path`.
int read_interfaces(const std::string& path, sd_bus_message* m, const InterfaceReader& read) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
    const char* interface = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &interface)) < 0) return r;
    if ((r = read(path, interface, m)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// GetManagedObjects' "a{oa{sa{sv}}}".
void read_objects(sd_bus_message* m, const InterfaceReader& read) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}") < 0) return;
  while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}") > 0) {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0 || read_interfaces(path, m, read) < 0) return;
    if (sd_bus_message_exit_container(m) < 0) return;
  }
}

class BluezCentral final : public BluetoothLeCentral {
 public:
  BluezCentral(std::string queue_label, std::weak_ptr<CentralDelegate> delegate)
      : delegate_(std::move(delegate)), queue_(std::move(queue_label)) {}

  ~BluezCentral() override { bus_.reset(); }

  // Connects and asks BlueZ for its objects; the first answer reports the state.
  void start() {
    auto bus = dbus::Connection::open_system("murmex-bluez", [this] { lose_bluez(); });
    if (!bus) {
      std::lock_guard lock(mu_);
      answered_ = true;
      update_state();
      return;
    }
    bus_ = std::move(*bus);
    bus_->add_match(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
        [this](sd_bus_message* m) { on_owner_changed(m); });
    bus_->add_match("type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager'",
                    [this](sd_bus_message* m) { on_object_signal(m); });
    bus_->add_match(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path_namespace='/org/bluez'",
        [this](sd_bus_message* m) { on_properties_changed(m); });
    load();
  }

  void set_delegate(std::weak_ptr<CentralDelegate> delegate) override {
    std::lock_guard lock(mu_);
    delegate_ = std::move(delegate);
  }

  [[nodiscard]] int state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }

  [[nodiscard]] std::vector<std::string> retrieve_connected_peripherals(
      const std::vector<std::string>& service_uuids) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (state_ != kStatePoweredOn) return out;
    for (const auto& [path, device] : devices_) {
      if (!device.connected || device.identifier.empty()) continue;
      const bool offers = std::any_of(services_.begin(), services_.end(), [&](const auto& entry) {
        return entry.second.device == path && !service_uuids.empty() && wanted(entry.second.uuid, service_uuids);
      });
      if (offers) out.push_back(device.identifier);
    }
    return out;
  }

  void connect(const std::string& peripheral_id) override {
    std::lock_guard lock(mu_);
    Client& client = clients_[peripheral_id];
    if (client.connected) {
      post_central([id = peripheral_id](BluetoothLeCentral& c, CentralDelegate& d) { d.did_connect(c, id); });
      return;
    }
    client.pending = true;
    settle_clients();
    if (!client.pending || !bus_ || state_ != kStatePoweredOn) return;
    const std::string* path = device_path(peripheral_id);
    if (path == nullptr || devices_.at(*path).connected) return;
    // BlueZ's answer does not matter: the request stays pending until the device is
    // connected with its services resolved.
    bus_->call({kBluez, *path, std::string(kDeviceInterface), "Connect"}, [](const dbus::Reply&) {});
  }

  [[nodiscard]] int peripheral_state(const std::string& peripheral_id) const override {
    std::lock_guard lock(mu_);
    const std::string* path = device_path(peripheral_id);
    if (path == nullptr || state_ != kStatePoweredOn || !devices_.at(*path).connected) return kPeripheralDisconnected;
    return kPeripheralConnected;
  }

  void set_peripheral_delegate(const std::string& peripheral_id,
                               std::weak_ptr<PeripheralDelegate> delegate) override {
    std::lock_guard lock(mu_);
    clients_[peripheral_id].delegate = std::move(delegate);
  }

  [[nodiscard]] bool peripheral_delegate_is(const std::string& peripheral_id,
                                            const PeripheralDelegate* delegate) const override {
    std::lock_guard lock(mu_);
    const auto it = clients_.find(peripheral_id);
    return it != clients_.end() && delegate != nullptr && it->second.delegate.lock().get() == delegate;
  }

  bool clear_peripheral_delegate_if(const std::string& peripheral_id, const PeripheralDelegate* delegate) override {
    std::lock_guard lock(mu_);
    const auto it = clients_.find(peripheral_id);
    if (it == clients_.end() || delegate == nullptr || it->second.delegate.lock().get() != delegate) return false;
    it->second.delegate.reset();
    return true;
  }

  void discover_services(const std::string& peripheral_id, const std::vector<std::string>& service_uuids) override {
    std::lock_guard lock(mu_);
    Client* client = connected_client(peripheral_id);
    const std::string* path = device_path(peripheral_id);
    if (client == nullptr || path == nullptr) return;
    std::vector<GattService> found;
    for (const auto& [service_path, service] : services_) {
      if (service.device == *path && wanted(service.uuid, service_uuids)) {
        found.push_back(GattService{service.uuid, std::nullopt});
      }
    }
    client->discovered = std::move(found);
    post_peripheral(*client, [id = peripheral_id](BluetoothLeCentral& c, PeripheralDelegate& d) {
      d.did_discover_services(c, id, std::nullopt);
    });
  }

  void discover_characteristics(const std::string& peripheral_id, const std::string& service_uuid,
                                const std::vector<std::string>& characteristic_uuids) override {
    std::lock_guard lock(mu_);
    Client* client = connected_client(peripheral_id);
    const std::string* path = device_path(peripheral_id);
    if (client == nullptr || path == nullptr || !client->discovered) return;
    for (auto& service : *client->discovered) {
      if (!same_uuid(service.uuid, service_uuid)) continue;
      std::vector<GattCharacteristic> found;
      for (const auto& [char_path, c] : characteristics_) {
        auto owner = services_.find(c.service);
        if (owner == services_.end() || owner->second.device != *path || !same_uuid(owner->second.uuid, service_uuid) ||
            !wanted(c.uuid, characteristic_uuids)) {
          continue;
        }
        found.push_back(GattCharacteristic{c.uuid, c.properties, c.notifying});
      }
      service.characteristics = std::move(found);
    }
    post_peripheral(*client, [id = peripheral_id, service = service_uuid](BluetoothLeCentral& c,
                                                                          PeripheralDelegate& d) {
      d.did_discover_characteristics(c, id, service, std::nullopt);
    });
  }

  [[nodiscard]] std::optional<std::vector<GattService>> services(const std::string& peripheral_id) const override {
    std::lock_guard lock(mu_);
    auto it = clients_.find(peripheral_id);
    const std::string* path = device_path(peripheral_id);
    if (it == clients_.end() || !it->second.discovered) return std::nullopt;
    auto out = *it->second.discovered;
    for (auto& service : out) {
      if (!service.characteristics) continue;
      for (auto& c : *service.characteristics) {
        const std::string* char_path = path != nullptr ? characteristic_path(*path, service.uuid, c.uuid) : nullptr;
        c.is_notifying = char_path != nullptr && characteristics_.at(*char_path).notifying;
      }
    }
    return out;
  }

  void set_notify_value(const std::string& peripheral_id, const std::string& service_uuid,
                        const std::string& characteristic_uuid, bool enabled) override {
    std::lock_guard lock(mu_);
    const std::string* path = device_path(peripheral_id);
    if (connected_client(peripheral_id) == nullptr || path == nullptr || !bus_) return;
    const std::string* char_path = characteristic_path(*path, service_uuid, characteristic_uuid);
    if (char_path == nullptr) return;
    requests_[*char_path].push_back(enabled);
    bus_->call({kBluez, *char_path, std::string(kCharacteristicInterface), enabled ? "StartNotify" : "StopNotify"},
               [this, char_path = *char_path, enabled](const dbus::Reply& reply) {
                 on_notify_reply(char_path, enabled, reply);
               });
  }

  [[nodiscard]] std::vector<std::string> retrieve_peripherals(const std::vector<std::string>& identifiers) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, device] : devices_) {
      if (device.identifier.empty()) continue;
      const bool asked = std::any_of(identifiers.begin(), identifiers.end(),
                                     [&](const std::string& want) { return same_uuid(want, device.identifier); });
      if (asked) out.push_back(device.identifier);
    }
    return out;
  }

  [[nodiscard]] std::optional<std::string> peripheral_name(const std::string& peripheral_id) const override {
    std::lock_guard lock(mu_);
    const std::string* path = device_path(peripheral_id);
    if (path == nullptr) return std::nullopt;
    return devices_.at(*path).alias;
  }

 private:
  struct Client {
    std::weak_ptr<PeripheralDelegate> delegate;
    bool pending = false;    // a connect request waits for the device
    bool connected = false;  // did_connect reported, did_disconnect not yet
    std::optional<std::vector<GattService>> discovered;
  };

  // ---- callbacks (mu_ held) ----

  template <class F>
  void post_central(F f) {
    queue_.post([this, d = delegate_, f = std::move(f)] {
      if (auto delegate = d.lock()) f(*this, *delegate);
    });
  }

  template <class F>
  void post_peripheral(const Client& client, F f) {
    queue_.post([this, d = client.delegate, f = std::move(f)] {
      if (auto delegate = d.lock()) f(*this, *delegate);
    });
  }

  // ---- the copy of BlueZ's objects (mu_ held) ----

  const std::string* device_path(const std::string& identifier) const {
    for (const auto& [path, device] : devices_) {
      if (device.identifier == identifier) return &path;
    }
    return nullptr;
  }

  Client* connected_client(const std::string& identifier) {
    auto it = clients_.find(identifier);
    return it != clients_.end() && it->second.connected ? &it->second : nullptr;
  }

  const std::string* characteristic_path(const std::string& device, std::string_view service_uuid,
                                         std::string_view characteristic_uuid) const {
    for (const auto& [path, c] : characteristics_) {
      auto owner = services_.find(c.service);
      if (owner != services_.end() && owner->second.device == device && same_uuid(owner->second.uuid, service_uuid) &&
          same_uuid(c.uuid, characteristic_uuid)) {
        return &path;
      }
    }
    return nullptr;
  }

  std::optional<std::string> identifier_of_device(const std::string& path) const {
    auto it = devices_.find(path);
    if (it == devices_.end() || it->second.identifier.empty()) return std::nullopt;
    return it->second.identifier;
  }

  int computed_state() const {
    if (!answered_) return kStateUnknown;
    if (denied_) return kStateUnauthorized;
    if (!owner_ || adapters_.empty()) return kStateUnsupported;
    const AdapterObject& adapter = adapters_.begin()->second;
    if (adapter.power_state == "off-enabling" || adapter.power_state == "on-disabling") return kStateResetting;
    return adapter.powered ? kStatePoweredOn : kStatePoweredOff;
  }

  // Reports a new state, then settles the GATT clients against it.
  void update_state() {
    const int state = computed_state();
    if (state != state_ || !state_reported_) {
      state_ = state;
      state_reported_ = true;
      post_central([state](BluetoothLeCentral& c, CentralDelegate& d) { d.did_update_state(c, state); });
    }
    settle_clients();
  }

  // Ends the clients whose device is no longer connected and completes the pending
  // requests whose device is connected with its services resolved.
  void settle_clients() {
    for (auto& [id, client] : clients_) {
      const std::string* path = device_path(id);
      const DeviceObject* device = path != nullptr ? &devices_.at(*path) : nullptr;
      const bool up = device != nullptr && device->connected && state_ == kStatePoweredOn;
      if (client.connected && !up) {
        client.connected = false;
        client.pending = true;  // the request waits for the device's return
        client.discovered.reset();
        post_central([id](BluetoothLeCentral& c, CentralDelegate& d) { d.did_disconnect(c, id, std::nullopt); });
      } else if (client.pending && up && device->services_resolved) {
        client.pending = false;
        client.connected = true;
        post_central([id](BluetoothLeCentral& c, CentralDelegate& d) { d.did_connect(c, id); });
      }
    }
  }

  void forget_objects() {
    adapters_.clear();
    devices_.clear();
    services_.clear();
    characteristics_.clear();
    requests_.clear();
  }

  // Reads one interface's properties ("a{sv}") into the object at `path`.
  int apply_interface(const std::string& path, std::string_view interface, sd_bus_message* m, bool added) {
    if (interface == kAdapterInterface) {
      auto& a = adapters_[path];
      return dbus::read_properties(m, [&](std::string_view name) {
        if (name == "Powered") return dbus::read_variant_bool(m, a.powered), true;
        if (name == "PowerState") return dbus::read_variant_string(m, a.power_state), true;
        return false;
      });
    }
    if (interface == kDeviceInterface) {
      auto& d = devices_[path];
      return dbus::read_properties(m, [&](std::string_view name) {
        if (name == "Address") {
          std::string address;
          if (dbus::read_variant_string(m, address)) d.identifier = identifier_for_address(address).value_or("");
          return true;
        }
        if (name == "Alias") {
          std::string alias;
          if (dbus::read_variant_string(m, alias)) d.alias = alias;
          return true;
        }
        if (name == "Connected") return dbus::read_variant_bool(m, d.connected), true;
        if (name == "ServicesResolved") return dbus::read_variant_bool(m, d.services_resolved), true;
        return false;
      });
    }
    if (interface == kServiceInterface) {
      auto& s = services_[path];
      return dbus::read_properties(m, [&](std::string_view name) {
        if (name == "UUID") return dbus::read_variant_string(m, s.uuid), true;
        if (name == "Device") return dbus::read_variant_string(m, s.device), true;
        return false;
      });
    }
    if (interface == kCharacteristicInterface) {
      auto& c = characteristics_[path];
      const bool was_notifying = c.notifying;
      std::optional<std::vector<std::uint8_t>> value;
      const int r = dbus::read_properties(m, [&](std::string_view name) {
        if (name == "UUID") return dbus::read_variant_string(m, c.uuid), true;
        if (name == "Service") return dbus::read_variant_string(m, c.service), true;
        if (name == "Notifying") return dbus::read_variant_bool(m, c.notifying), true;
        if (name == "Flags") {
          std::vector<std::string> flags;
          if (dbus::read_variant_strings(m, flags)) c.properties = properties_of(flags);
          return true;
        }
        if (name == "Value") {
          std::vector<std::uint8_t> bytes;
          if (dbus::read_variant_bytes(m, bytes)) value = std::move(bytes);
          return true;
        }
        return false;
      });
      if (!added) characteristic_changed(path, c, was_notifying, std::move(value));
      return r;
    }
    return sd_bus_message_skip(m, "a{sv}");
  }

  // Takes one request for `value` on the characteristic, if one is waiting.
  bool take_request(const std::string& path, bool value) {
    auto it = requests_.find(path);
    if (it == requests_.end()) return false;
    auto& asked = it->second;
    auto found = std::find(asked.begin(), asked.end(), value);
    if (found == asked.end()) return false;
    asked.erase(found);
    if (asked.empty()) requests_.erase(it);
    return true;
  }

  // The connected client of the device that has the characteristic, with its identifier.
  std::pair<Client*, std::string> client_of_characteristic(const CharacteristicObject& c) {
    auto service = services_.find(c.service);
    if (service == services_.end()) return {nullptr, {}};
    auto id = identifier_of_device(service->second.device);
    if (!id) return {nullptr, {}};
    return {connected_client(*id), *id};
  }

  void post_notification_state(const Client& client, const std::string& id, const CharacteristicObject& c,
                               std::optional<BleError> error) {
    post_peripheral(client, [id, ch = GattCharacteristic{c.uuid, c.properties, c.notifying},
                             error = std::move(error)](BluetoothLeCentral& central, PeripheralDelegate& d) {
      d.did_update_notification_state(central, id, ch, error);
    });
  }

  // Reports a notification switch and a new value of a characteristic. BlueZ ends the
  // notifications of a device just before its link, so a switch-off nobody asked for is
  // reported only if the device is still connected a moment later.
  void characteristic_changed(const std::string& path, const CharacteristicObject& c, bool was_notifying,
                              std::optional<std::vector<std::uint8_t>> value) {
    auto [client, id] = client_of_characteristic(c);
    if (client == nullptr) return;
    const bool requested = take_request(path, c.notifying);
    if (requested) {
      post_notification_state(*client, id, c, std::nullopt);
    } else if (c.notifying != was_notifying && c.notifying) {
      post_notification_state(*client, id, c, std::nullopt);
    } else if (c.notifying != was_notifying && bus_) {
      bus_->post_after(kUnaskedOffDelay, [this, path] { report_unasked_off(path); });
    }
    if (value) {
      post_peripheral(*client, [id, uuid = c.uuid, v = std::move(*value)](BluetoothLeCentral& central,
                                                                         PeripheralDelegate& d) {
        d.did_update_value(central, id, uuid, v, std::nullopt);
      });
    }
  }

  void report_unasked_off(const std::string& path) {
    std::lock_guard lock(mu_);
    auto c = characteristics_.find(path);
    if (c == characteristics_.end() || c->second.notifying) return;
    auto [client, id] = client_of_characteristic(c->second);
    if (client != nullptr) post_notification_state(*client, id, c->second, std::nullopt);
  }

  // ---- on the bus thread ----

  void load() {
    bus_->call({kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"},
               [this](const dbus::Reply& reply) { on_managed_objects(reply); });
  }

  void on_managed_objects(const dbus::Reply& reply) {
    std::lock_guard lock(mu_);
    answered_ = true;
    forget_objects();
    denied_ = reply.error_name == "org.freedesktop.DBus.Error.AccessDenied";
    owner_ = reply.ok();
    if (reply.ok()) {
      read_objects(reply.message, [this](const std::string& path, std::string_view interface, sd_bus_message* m) {
        return read_added(path, interface, m);
      });
    }
    update_state();
  }

  int read_added(const std::string& path, std::string_view interface, sd_bus_message* m) {
    return apply_interface(path, interface, m, true);
  }

  void on_object_signal(sd_bus_message* m) {
    std::lock_guard lock(mu_);
    if (!owner_) return;
    const char* path = nullptr;
    if (sd_bus_message_is_signal(m, nullptr, "InterfacesAdded") > 0) {
      if (sd_bus_message_read_basic(m, 'o', &path) < 0) return;
      (void)read_interfaces(path, m, [this](const std::string& p, std::string_view interface, sd_bus_message* msg) {
        return read_added(p, interface, msg);
      });
    } else if (sd_bus_message_is_signal(m, nullptr, "InterfacesRemoved") > 0) {
      std::vector<std::string> interfaces;
      if (sd_bus_message_read_basic(m, 'o', &path) < 0 || dbus::read_strings(m, interfaces) < 0) return;
      for (const auto& interface : interfaces) {
        if (interface == kAdapterInterface) adapters_.erase(path);
        if (interface == kDeviceInterface) devices_.erase(path);
        if (interface == kServiceInterface) services_.erase(path);
        if (interface == kCharacteristicInterface) characteristics_.erase(path);
      }
    } else {
      return;
    }
    update_state();
  }

  void on_properties_changed(sd_bus_message* m) {
    std::lock_guard lock(mu_);
    if (!owner_) return;
    const std::string path = sd_bus_message_get_path(m);
    const char* interface = nullptr;
    if (sd_bus_message_read_basic(m, 's', &interface) < 0) return;
    const std::string_view name = interface;
    const bool known = (name == kAdapterInterface && adapters_.contains(path)) ||
                       (name == kDeviceInterface && devices_.contains(path)) ||
                       (name == kServiceInterface && services_.contains(path)) ||
                       (name == kCharacteristicInterface && characteristics_.contains(path));
    if (!known) return;
    (void)apply_interface(path, name, m, false);
    update_state();
  }

  void on_owner_changed(sd_bus_message* m) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return;
    if (new_owner != nullptr && *new_owner != '\0') {
      load();
      return;
    }
    lose_bluez();
  }

  void lose_bluez() {
    std::lock_guard lock(mu_);
    owner_ = false;
    forget_objects();
    update_state();
  }

  // A request's answer acknowledges it when Notifying already has the value asked for
  // (BlueZ sends no change then) or when BlueZ refused it.
  void on_notify_reply(const std::string& char_path, bool enabled, const dbus::Reply& reply) {
    std::lock_guard lock(mu_);
    auto c = characteristics_.find(char_path);
    if (c == characteristics_.end()) return;
    if (c->second.notifying != enabled && reply.ok()) return;  // the Notifying change acknowledges it
    if (!take_request(char_path, enabled)) return;              // acknowledged already
    auto [client, id] = client_of_characteristic(c->second);
    if (client == nullptr) return;
    std::optional<BleError> error;
    if (c->second.notifying != enabled) error = BleError{reply.error_message, reply.error_name, 0};
    post_notification_state(*client, id, c->second, std::move(error));
  }

  mutable std::mutex mu_;
  int state_ = kStateUnknown;
  bool state_reported_ = false;
  bool answered_ = false;
  bool owner_ = false;
  bool denied_ = false;
  std::map<std::string, AdapterObject> adapters_;
  std::map<std::string, DeviceObject> devices_;
  std::map<std::string, ServiceObject> services_;
  std::map<std::string, CharacteristicObject> characteristics_;
  std::map<std::string, std::vector<bool>> requests_;  // characteristic path → switches asked for, in order
  std::map<std::string, Client> clients_;  // by identifier
  std::weak_ptr<CentralDelegate> delegate_;
  CallbackQueue queue_;
  std::unique_ptr<dbus::Connection> bus_;  // last: its handlers use everything above
};

class BluezCentralFactory final : public CentralFactory {
 public:
  std::shared_ptr<BluetoothLeCentral> create_central(std::string queue_label,
                                                     std::weak_ptr<CentralDelegate> delegate) override {
    auto central = std::make_shared<BluezCentral>(std::move(queue_label), std::move(delegate));
    central->start();
    return central;
  }
};

// ---- adapters and what they saw (Adapter1 discovery, Device1 objects) ----

// Sends one request and waits for its answer (at most the call's bound); `read` takes the
// reply on the bus thread. Error: BlueZ's or the bus's message, or the error's name.
base::Status call_and_wait(dbus::Connection& bus, dbus::MethodCall call,
                           const std::function<void(sd_bus_message*)>& read) {
  std::promise<base::Status> answer;
  auto future = answer.get_future();
  bus.call(std::move(call), [&](const dbus::Reply& reply) {
    if (!reply.ok()) {
      answer.set_value(base::fail(reply.error_message.empty() ? reply.error_name : reply.error_message));
      return;
    }
    if (read) read(reply.message);
    answer.set_value(base::Status{});
  });
  return future.get();
}

// A device as BlueZ listed it.
struct DeviceSnapshot {
  std::string adapter;  // object path
  std::string identifier;
  std::optional<std::string> name;
  std::vector<std::string> uuids;
  bool connected = false;
};

struct ObjectsSnapshot {
  std::vector<std::string> adapters;  // object paths, in path order
  std::vector<DeviceSnapshot> devices;
};

base::Result<ObjectsSnapshot> managed_objects(dbus::Connection& bus) {
  std::map<std::string, DeviceSnapshot> devices;
  std::vector<std::string> adapters;
  auto read = [&](sd_bus_message* m) {
    read_objects(m, [&](const std::string& path, std::string_view interface, sd_bus_message* msg) {
      if (interface == kAdapterInterface) {
        adapters.push_back(path);
        return sd_bus_message_skip(msg, "a{sv}");
      }
      if (interface != kDeviceInterface) return sd_bus_message_skip(msg, "a{sv}");
      DeviceSnapshot& d = devices[path];
      return dbus::read_properties(msg, [&](std::string_view name) {
        std::string text;
        if (name == "Adapter") return dbus::read_variant_string(msg, d.adapter), true;
        if (name == "Address") {
          if (dbus::read_variant_string(msg, text)) d.identifier = identifier_for_address(text).value_or("");
          return true;
        }
        if (name == "Name") {
          if (dbus::read_variant_string(msg, text)) d.name = text;
          return true;
        }
        if (name == "UUIDs") return dbus::read_variant_strings(msg, d.uuids), true;
        if (name == "Connected") return dbus::read_variant_bool(msg, d.connected), true;
        return false;
      });
    });
  };
  auto status = call_and_wait(bus, {kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"}, read);
  if (!status) return std::unexpected(std::move(status.error()));
  ObjectsSnapshot out;
  std::sort(adapters.begin(), adapters.end());
  out.adapters = std::move(adapters);
  for (auto& [path, device] : devices) {
    if (!device.identifier.empty()) out.devices.push_back(std::move(device));
  }
  return out;
}

class BluezScannedPeripheral final : public ScannedPeripheral {
 public:
  explicit BluezScannedPeripheral(DeviceSnapshot device) : device_(std::move(device)) {}
  // The identifier form, so that a remote seen advertising and the same remote connected
  // are one address.
  [[nodiscard]] std::string address() const override { return device_.identifier; }
  base::Result<std::optional<AdvertisedProperties>> properties() override {
    return std::optional<AdvertisedProperties>(AdvertisedProperties{device_.name, device_.uuids});
  }
  base::Result<bool> is_connected() override { return device_.connected; }

 private:
  DeviceSnapshot device_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<dbus::Connection> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  // A remote or a keyboard is an LE device: the filter keeps a dual-mode adapter from
  // running classic inquiry too, which breaks up the audio of Bluetooth headphones and
  // delays LE connections. No scan runs when the filter is refused.
  base::Status start_scan() override {
    auto filtered = call_and_wait(*bus_,
                                  {kBluez, path_, std::string(kAdapterInterface), "SetDiscoveryFilter",
                                   [](sd_bus_message* m) {
                                     return sd_bus_message_append(m, "a{sv}", 1, "Transport", "s", "le");
                                   }},
                                  nullptr);
    if (!filtered) return base::fail("set the LE discovery filter", filtered.error());
    return discovery("StartDiscovery");
  }
  base::Status stop_scan() override { return discovery("StopDiscovery"); }
  base::Result<std::vector<std::shared_ptr<ScannedPeripheral>>> peripherals() override {
    auto objects = managed_objects(*bus_);
    if (!objects) return std::unexpected(std::move(objects.error()));
    std::vector<std::shared_ptr<ScannedPeripheral>> out;
    for (auto& device : objects->devices) {
      if (device.adapter == path_) out.push_back(std::make_shared<BluezScannedPeripheral>(std::move(device)));
    }
    return out;
  }

 private:
  base::Status discovery(const char* member) {
    return call_and_wait(*bus_, {kBluez, path_, std::string(kAdapterInterface), member}, nullptr);
  }
  // BlueZ ties a discovery to the connection that started it: the adapters listed together
  // share theirs, and BlueZ ends what is left of their discovery once they are released.
  std::shared_ptr<dbus::Connection> bus_;
  std::string path_;
};

class BluezAdapterManager final : public AdapterManager {
 public:
  base::Result<std::vector<std::shared_ptr<Adapter>>> adapters() override {
    std::vector<std::shared_ptr<Adapter>> out;
    auto opened = dbus::Connection::open_system("murmex-bluez-ad", nullptr);
    if (!opened) return out;  // no system bus: no Bluetooth
    std::shared_ptr<dbus::Connection> bus = std::move(*opened);
    auto objects = managed_objects(*bus);
    if (!objects) {
      // bluetoothd not running: no adapter.
      if (!bluez_running(*bus)) return out;
      return std::unexpected(std::move(objects.error()));
    }
    for (auto& path : objects->adapters) out.push_back(std::make_shared<BluezAdapter>(bus, std::move(path)));
    return out;
  }

 private:
  static bool bluez_running(dbus::Connection& bus) {
    bool has_owner = false;
    (void)call_and_wait(
        bus,
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kBluez); }},
        [&](sd_bus_message* m) {
          int owned = 0;
          if (sd_bus_message_read_basic(m, 'b', &owned) > 0) has_owner = owned != 0;
        });
    return has_owner;
  }
};

}  // namespace

CentralFactory& bluez_central_factory() {
  static BluezCentralFactory factory;
  return factory;
}

AdapterManager& bluez_adapter_manager() {
  static BluezAdapterManager manager;
  return manager;
}

}  // namespace platform::ble
