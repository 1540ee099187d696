// The scriptable Bluetooth LE central and its serial callback queue.
#include "platform/fake/bluetooth_le.h"

#include <pthread.h>

#include <algorithm>

namespace platform::fake {

FakeBluetoothLeCentral::FakeBluetoothLeCentral(std::string queue_label, int state) : state_(state) {
  thread_ = std::thread([this, label = std::move(queue_label)] {
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    run_queue();
  });
}

FakeBluetoothLeCentral::~FakeBluetoothLeCentral() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FakeBluetoothLeCentral::post(std::function<void()> job) {
  queue_.push_back(std::move(job));
  cv_.notify_all();
}

void FakeBluetoothLeCentral::run_queue() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    running_job_ = true;
    lock.unlock();
    job();
    lock.lock();
    running_job_ = false;
    cv_.notify_all();
  }
}

void FakeBluetoothLeCentral::wait_idle() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !running_job_; });
}

FakeBluetoothLeCentral::Peripheral* FakeBluetoothLeCentral::find(const std::string& id) {
  auto it = peripherals_.find(id);
  return it == peripherals_.end() ? nullptr : &it->second;
}
const FakeBluetoothLeCentral::Peripheral* FakeBluetoothLeCentral::find(const std::string& id) const {
  auto it = peripherals_.find(id);
  return it == peripherals_.end() ? nullptr : &it->second;
}

void FakeBluetoothLeCentral::set_delegate(std::weak_ptr<ble::CentralDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

int FakeBluetoothLeCentral::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> FakeBluetoothLeCentral::retrieve_connected_peripherals(
    const std::vector<std::string>& service_uuids) {
  std::lock_guard lock(mu_);
  std::string record = "retrieve_connected_peripherals";
  for (const auto& u : service_uuids) record += " " + u;
  calls_.push_back(record);
  std::vector<std::string> out;
  if (state_ != ble::kStatePoweredOn) return out;
  for (const auto& [id, p] : peripherals_) {
    if (!p.spec.connected) continue;
    const bool offers = std::any_of(p.spec.services.begin(), p.spec.services.end(), [&](const ble::GattService& s) {
      return std::any_of(service_uuids.begin(), service_uuids.end(),
                         [&](const std::string& u) { return ble::same_uuid(s.uuid, u); });
    });
    if (offers) out.push_back(id);
  }
  return out;
}

void FakeBluetoothLeCentral::connect(const std::string& peripheral_id) {
  std::lock_guard lock(mu_);
  calls_.push_back("connect " + peripheral_id);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr) return;
  if (p->spec.connected && state_ == ble::kStatePoweredOn) {
    p->client_connected = true;
    p->connect_pending = false;
    post([this, id = peripheral_id, d = delegate_] {
      if (auto delegate = d.lock()) delegate->did_connect(*this, id);
    });
  } else {
    p->connect_pending = true;
  }
}

int FakeBluetoothLeCentral::peripheral_state(const std::string& peripheral_id) const {
  std::lock_guard lock(mu_);
  const Peripheral* p = find(peripheral_id);
  if (p == nullptr || !p->spec.connected || state_ != ble::kStatePoweredOn) return ble::kPeripheralDisconnected;
  return ble::kPeripheralConnected;
}

void FakeBluetoothLeCentral::set_peripheral_delegate(const std::string& peripheral_id,
                                                     std::weak_ptr<ble::PeripheralDelegate> delegate) {
  std::lock_guard lock(mu_);
  if (Peripheral* p = find(peripheral_id)) p->delegate = std::move(delegate);
}

bool FakeBluetoothLeCentral::peripheral_delegate_is(const std::string& peripheral_id,
                                                    const ble::PeripheralDelegate* delegate) const {
  std::lock_guard lock(mu_);
  const Peripheral* p = find(peripheral_id);
  return p != nullptr && delegate != nullptr && p->delegate.lock().get() == delegate;
}

bool FakeBluetoothLeCentral::clear_peripheral_delegate_if(const std::string& peripheral_id,
                                                          const ble::PeripheralDelegate* delegate) {
  std::lock_guard lock(mu_);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr || delegate == nullptr || p->delegate.lock().get() != delegate) return false;
  p->delegate.reset();
  return true;
}

bool FakeBluetoothLeCentral::has_peripheral_delegate(const std::string& peripheral_id) const {
  std::lock_guard lock(mu_);
  const Peripheral* p = find(peripheral_id);
  return p != nullptr && !p->delegate.expired();
}

void FakeBluetoothLeCentral::discover_services(const std::string& peripheral_id,
                                               const std::vector<std::string>& service_uuids) {
  std::lock_guard lock(mu_);
  std::string record = "discover_services " + peripheral_id;
  for (const auto& u : service_uuids) record += " " + u;
  calls_.push_back(record);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr || !p->client_connected) return;
  std::vector<ble::GattService> found;
  for (const auto& s : p->spec.services) {
    const bool wanted = service_uuids.empty() || std::any_of(service_uuids.begin(), service_uuids.end(), [&](auto& u) {
                          return ble::same_uuid(s.uuid, u);
                        });
    if (wanted) found.push_back(ble::GattService{s.uuid, std::nullopt});
  }
  p->discovered = std::move(found);
  post([this, id = peripheral_id, d = p->delegate] {
    if (auto delegate = d.lock()) delegate->did_discover_services(*this, id, std::nullopt);
  });
}

void FakeBluetoothLeCentral::discover_characteristics(const std::string& peripheral_id,
                                                      const std::string& service_uuid,
                                                      const std::vector<std::string>& characteristic_uuids) {
  std::lock_guard lock(mu_);
  calls_.push_back("discover_characteristics " + peripheral_id + " " + service_uuid);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr || !p->client_connected || !p->discovered) return;
  for (auto& s : *p->discovered) {
    if (!ble::same_uuid(s.uuid, service_uuid)) continue;
    for (const auto& spec : p->spec.services) {
      if (!ble::same_uuid(spec.uuid, service_uuid) || !spec.characteristics) continue;
      std::vector<ble::GattCharacteristic> chars;
      for (auto c : *spec.characteristics) {
        const bool wanted =
            characteristic_uuids.empty() || std::any_of(characteristic_uuids.begin(), characteristic_uuids.end(),
                                                        [&](auto& u) { return ble::same_uuid(c.uuid, u); });
        if (!wanted) continue;
        c.is_notifying = p->notifying[c.uuid];
        chars.push_back(c);
      }
      s.characteristics = std::move(chars);
    }
  }
  post([this, id = peripheral_id, service = service_uuid, d = p->delegate] {
    if (auto delegate = d.lock()) delegate->did_discover_characteristics(*this, id, service, std::nullopt);
  });
}

std::optional<std::vector<ble::GattService>> FakeBluetoothLeCentral::services(const std::string& peripheral_id) const {
  std::lock_guard lock(mu_);
  const Peripheral* p = find(peripheral_id);
  if (p == nullptr || !p->discovered) return std::nullopt;
  auto out = *p->discovered;
  for (auto& s : out) {
    if (!s.characteristics) continue;
    for (auto& c : *s.characteristics) {
      auto it = p->notifying.find(c.uuid);
      c.is_notifying = it != p->notifying.end() && it->second;
    }
  }
  return out;
}

void FakeBluetoothLeCentral::post_notify_state(Peripheral& p, const std::string& characteristic_uuid,
                                               bool notifying) {
  p.notifying[characteristic_uuid] = notifying;
  std::uint8_t properties = 0;
  for (const auto& s : p.spec.services) {
    if (!s.characteristics) continue;
    for (const auto& c : *s.characteristics) {
      if (c.uuid == characteristic_uuid) properties = c.properties;
    }
  }
  post([this, id = p.spec.id, c = ble::GattCharacteristic{characteristic_uuid, properties, notifying}, d = p.delegate,
        observer = observer_] {
    if (observer) observer(id, c.uuid, c.is_notifying);
    if (auto delegate = d.lock()) delegate->did_update_notification_state(*this, id, c, std::nullopt);
  });
}

void FakeBluetoothLeCentral::set_notify_value(const std::string& peripheral_id, const std::string& service_uuid,
                                              const std::string& characteristic_uuid, bool enabled) {
  std::lock_guard lock(mu_);
  calls_.push_back("set_notify " + peripheral_id + " " + characteristic_uuid + (enabled ? " true" : " false"));
  Peripheral* p = find(peripheral_id);
  if (p == nullptr || !p->client_connected) return;
  (void)service_uuid;
  const std::optional<bool>& ignored = enabled ? ignored_true_ : ignored_false_;
  if (ignored && *ignored) return;
  post_notify_state(*p, characteristic_uuid, enabled);
}

std::vector<std::string> FakeBluetoothLeCentral::retrieve_peripherals(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  std::string record = "retrieve_peripherals";
  for (const auto& id : identifiers) record += " " + id;
  calls_.push_back(record);
  std::vector<std::string> out;
  for (const auto& [id, p] : peripherals_) {
    const bool asked = std::any_of(identifiers.begin(), identifiers.end(),
                                   [&](const std::string& want) { return ble::same_uuid(want, id); });
    if (asked) out.push_back(id);
  }
  return out;
}

std::optional<std::string> FakeBluetoothLeCentral::peripheral_name(const std::string& peripheral_id) const {
  std::lock_guard lock(mu_);
  const Peripheral* p = find(peripheral_id);
  if (p == nullptr) return std::nullopt;
  return p->spec.name;
}

void FakeBluetoothLeCentral::announce_state() {
  std::lock_guard lock(mu_);
  post([this, state = state_, d = delegate_] {
    if (auto delegate = d.lock()) delegate->did_update_state(*this, state);
  });
}

void FakeBluetoothLeCentral::add_peripheral(FakePeripheralSpec spec) {
  std::lock_guard lock(mu_);
  Peripheral p;
  p.spec = std::move(spec);
  const std::string id = p.spec.id;
  peripherals_[id] = std::move(p);
}

void FakeBluetoothLeCentral::post_disconnect(Peripheral& p, std::optional<ble::BleError> error) {
  const bool had_client = p.client_connected;
  p.client_connected = false;
  p.discovered.reset();
  for (auto& [uuid, on] : p.notifying) {
    if (on && observer_) {
      post([observer = observer_, id = p.spec.id, u = uuid] { observer(id, u, false); });
    }
    on = false;
  }
  if (!had_client) return;
  p.connect_pending = true;  // the system keeps the attach request for the peripheral's return
  post([this, id = p.spec.id, e = std::move(error), d = delegate_] {
    if (auto delegate = d.lock()) delegate->did_disconnect(*this, id, e);
  });
}

void FakeBluetoothLeCentral::set_state(int state) {
  std::lock_guard lock(mu_);
  calls_.push_back("state " + std::to_string(state));
  state_ = state;
  post([this, state, d = delegate_] {
    if (auto delegate = d.lock()) delegate->did_update_state(*this, state);
  });
  if (state != ble::kStatePoweredOn) {
    // Power loss ends every GATT client without a disconnect callback: the state
    // change is the signal. Attach requests wait for power to return.
    for (auto& [id, p] : peripherals_) {
      const bool had_client = p.client_connected;
      p.client_connected = false;
      p.discovered.reset();
      for (auto& [uuid, on] : p.notifying) on = false;
      if (had_client) p.connect_pending = true;
    }
    return;
  }
  // The peripherals come back with power, and pending attach requests complete.
  for (auto& [id, p] : peripherals_) {
    if (!p.spec.connected || !p.connect_pending) continue;
    p.connect_pending = false;
    p.client_connected = true;
    post([this, pid = id, d = delegate_] {
      if (auto delegate = d.lock()) delegate->did_connect(*this, pid);
    });
  }
}

void FakeBluetoothLeCentral::disconnect_peripheral(const std::string& peripheral_id,
                                                   std::optional<ble::BleError> error) {
  std::lock_guard lock(mu_);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr) return;
  p->spec.connected = false;
  post_disconnect(*p, std::move(error));
}

void FakeBluetoothLeCentral::reconnect_peripheral(const std::string& peripheral_id) {
  std::lock_guard lock(mu_);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr) return;
  p->spec.connected = true;
  if (p->connect_pending && state_ == ble::kStatePoweredOn) {
    p->connect_pending = false;
    p->client_connected = true;
    post([this, id = peripheral_id, d = delegate_] {
      if (auto delegate = d.lock()) delegate->did_connect(*this, id);
    });
  }
}

void FakeBluetoothLeCentral::ignore_notify_requests(bool value, bool ignore) {
  std::lock_guard lock(mu_);
  (value ? ignored_true_ : ignored_false_) = ignore;
}

void FakeBluetoothLeCentral::peripheral_disables_notification(const std::string& peripheral_id,
                                                              const std::string& characteristic_uuid) {
  std::lock_guard lock(mu_);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr || !p->client_connected) return;
  post_notify_state(*p, characteristic_uuid, false);
}

bool FakeBluetoothLeCentral::notify(const std::string& peripheral_id, const std::string& characteristic_uuid,
                                    std::vector<std::uint8_t> value) {
  std::lock_guard lock(mu_);
  Peripheral* p = find(peripheral_id);
  if (p == nullptr || !p->client_connected) return false;
  auto it = p->notifying.find(characteristic_uuid);
  if (it == p->notifying.end() || !it->second) return false;
  post([this, id = peripheral_id, c = characteristic_uuid, v = std::move(value), d = p->delegate] {
    if (auto delegate = d.lock()) delegate->did_update_value(*this, id, c, v, std::nullopt);
  });
  return true;
}

void FakeBluetoothLeCentral::set_notify_observer(NotifyObserver observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<std::string> FakeBluetoothLeCentral::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeBluetoothLeCentral::notifying(const std::string& peripheral_id,
                                       const std::string& characteristic_uuid) const {
  std::lock_guard lock(mu_);
  const Peripheral* p = find(peripheral_id);
  if (p == nullptr) return false;
  auto it = p->notifying.find(characteristic_uuid);
  return it != p->notifying.end() && it->second;
}

// ---- per-query centrals ----

std::shared_ptr<ble::BluetoothLeCentral> FakeCentralFactory::create_central(
    std::string queue_label, std::weak_ptr<ble::CentralDelegate> delegate) {
  std::lock_guard lock(mu_);
  auto central = std::make_shared<FakeBluetoothLeCentral>(queue_label, state_);
  for (const auto& p : peripherals_) central->add_peripheral(p);
  central->set_delegate(std::move(delegate));
  if (!silent_) central->announce_state();
  created_.push_back(std::move(queue_label));
  centrals_.push_back(central);
  return central;
}

void FakeCentralFactory::set_state(int state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

void FakeCentralFactory::add_peripheral(FakePeripheralSpec spec) {
  std::lock_guard lock(mu_);
  peripherals_.push_back(std::move(spec));
}

void FakeCentralFactory::stay_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

std::vector<std::string> FakeCentralFactory::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<std::string> FakeCentralFactory::calls() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& weak : centrals_) {
    if (auto central = weak.lock()) {
      auto c = central->calls();
      out.insert(out.end(), c.begin(), c.end());
    } else {
      out.push_back("<released>");
    }
  }
  return out;
}

// ---- adapters ----

namespace {
class FakeScannedPeripheral final : public ble::ScannedPeripheral {
 public:
  explicit FakeScannedPeripheral(FakeAdvertisement ad) : ad_(std::move(ad)) {}
  std::string address() const override { return ad_.address; }
  base::Result<std::optional<ble::AdvertisedProperties>> properties() override {
    if (ad_.properties_error) return base::fail(*ad_.properties_error);
    return ad_.properties;
  }
  base::Result<bool> is_connected() override {
    if (ad_.connected_error) return base::fail(*ad_.connected_error);
    return ad_.connected;
  }

 private:
  FakeAdvertisement ad_;
};
}  // namespace

base::Status FakeBleAdapter::start_scan() {
  std::lock_guard lock(mu_);
  calls_.push_back("start_scan");
  if (start_error_) return base::fail(*start_error_);
  scanned_ = true;
  return {};
}

base::Status FakeBleAdapter::stop_scan() {
  std::lock_guard lock(mu_);
  calls_.push_back("stop_scan");
  if (stop_error_) return base::fail(*stop_error_);
  return {};
}

base::Result<std::vector<std::shared_ptr<ble::ScannedPeripheral>>> FakeBleAdapter::peripherals() {
  std::lock_guard lock(mu_);
  calls_.push_back("peripherals");
  if (peripherals_error_) return base::fail(*peripherals_error_);
  std::vector<std::shared_ptr<ble::ScannedPeripheral>> out;
  if (!scanned_) return out;
  for (const auto& ad : seen_) out.push_back(std::make_shared<FakeScannedPeripheral>(ad));
  return out;
}

void FakeBleAdapter::add_advertisement(FakeAdvertisement advertisement) {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(advertisement));
}
void FakeBleAdapter::fail_start(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  start_error_ = std::move(error);
}
void FakeBleAdapter::fail_stop(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  stop_error_ = std::move(error);
}
void FakeBleAdapter::fail_peripherals(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  peripherals_error_ = std::move(error);
}
std::vector<std::string> FakeBleAdapter::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Result<std::vector<std::shared_ptr<ble::Adapter>>> FakeAdapterManager::adapters() {
  std::lock_guard lock(mu_);
  ++listings_;
  if (error_) return base::fail(*error_);
  return std::vector<std::shared_ptr<ble::Adapter>>(adapters_.begin(), adapters_.end());
}
void FakeAdapterManager::add_adapter(std::shared_ptr<FakeBleAdapter> adapter) {
  std::lock_guard lock(mu_);
  adapters_.push_back(std::move(adapter));
}
void FakeAdapterManager::fail(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}
std::size_t FakeAdapterManager::listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

}  // namespace platform::fake
