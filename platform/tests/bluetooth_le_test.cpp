// The Bluetooth LE centrals: UUID texts and identifiers, the fake's scripted faults, one
// contract run against the fake and against the central over BlueZ on a private bus with
// a scripted BlueZ, and what only the BlueZ central meets (the states BlueZ and the bus
// give, BlueZ going away).
#include "platform/bluetooth_le.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/fake/bluetooth_le.h"
#include "scripted_bluez.h"

namespace platform::ble {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Starts the scripted BlueZ, or skips the test where this machine cannot run one.
#define START_SCRIPTED_BLUEZ_OR_SKIP(bus)                                 \
  do {                                                                    \
    if (!(bus).start()) {                                                 \
      if (!(bus).skip_reason().empty()) GTEST_SKIP() << (bus).skip_reason(); \
      FAIL() << (bus).error();                                            \
    }                                                                     \
  } while (0)

TEST(BluetoothLe, SameUuid) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"FFF0", "fff0", true},
      {"FFF0", "0000FFF0-0000-1000-8000-00805F9B34FB", true},
      {"fff0", "{0000fff0-0000-1000-8000-00805f9b34fb}", true},
      {"fff0", "urn:uuid:0000fff0-0000-1000-8000-00805f9b34fb", true},
      {"0000fff0", "0000fff000001000800000805f9b34fb", true},
      {"FFF0", "FFF1", false},
      {"180F", "FFF0", false},
      {"FFF0", "0000fff0-0000-1000-8000-00805f9b34fc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_uuid(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(BluetoothLe, ThisMachinesCentralIsUnsupported) {
  auto central = unavailable_bluetooth_le_central();
  EXPECT_EQ(central->state(), kStateUnsupported);
  EXPECT_TRUE(central->retrieve_connected_peripherals({"FFF0"}).empty());
  EXPECT_EQ(central->peripheral_state("any"), kPeripheralDisconnected);
  EXPECT_EQ(central->services("any"), std::nullopt);
}

constexpr std::string_view kKeyboardAddress = "A4:C1:38:5E:1F:6A";
constexpr std::string_view kKeyboardId = "00000000-0000-0000-0000-a4c1385e1f6a";
constexpr std::string_view kBatteryOnlyAddress = "A4:C1:38:00:00:02";

// "FFF1" for a UUID on the Bluetooth base, whatever text the backend used.
std::string short_uuid(const std::string& uuid) {
  for (const char* s : {"FFF0", "FFF1", "180F", "2A19"}) {
    if (same_uuid(uuid, s)) return s;
  }
  return uuid;
}

// Records every callback with the name of the thread it ran on; waits for them.
struct Recorder final : CentralDelegate, PeripheralDelegate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(std::string e) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mu);
      events.push_back(std::string(name) + ": " + e);
    }
    cv.notify_all();
  }
  // Waits until `count` events came; answers them.
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return events.size() >= count; });
    return events;
  }
  std::vector<std::string> take(std::size_t count) {
    auto out = wait(count);
    std::lock_guard lock(mu);
    events.clear();
    return out;
  }
  void did_update_state(BluetoothLeCentral&, int state) override { add("state " + std::to_string(state)); }
  void did_connect(BluetoothLeCentral&, const std::string& id) override { add("connected " + id); }
  void did_disconnect(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>&) override {
    add("disconnected " + id);
  }
  void did_fail_to_connect(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>&) override {
    add("failed " + id);
  }
  void did_discover_services(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>&) override {
    add("services " + id);
  }
  void did_discover_characteristics(BluetoothLeCentral&, const std::string&, const std::string& service,
                                    const std::optional<BleError>&) override {
    add("characteristics " + short_uuid(service));
  }
  void did_update_notification_state(BluetoothLeCentral&, const std::string&, const GattCharacteristic& c,
                                     const std::optional<BleError>& e) override {
    add("notify " + short_uuid(c.uuid) + (c.is_notifying ? " on" : " off") + (e ? " error" : ""));
  }
  void did_update_value(BluetoothLeCentral&, const std::string&, const std::string& c,
                        std::span<const std::uint8_t> v, const std::optional<BleError>&) override {
    add("value " + short_uuid(c) + " " + std::to_string(v.size()) + (v.empty() ? "" : " " + std::to_string(v[0])));
  }
};

TEST(FakeBluetoothLeCentral, CallsBackInOrderOnItsQueueAndPlaysFaults) {
  fake::FakeBluetoothLeCentral central("BleTestQueue");
  central.add_peripheral({"P-1", {{"FFF0", std::vector<GattCharacteristic>{{"FFF1", kPropertyNotify, false}}}}, true});
  central.add_peripheral({"P-2", {{"180F", std::vector<GattCharacteristic>{}}}, true});
  auto rec = std::make_shared<Recorder>();
  central.set_delegate(rec);
  central.set_peripheral_delegate("P-1", rec);
  EXPECT_THAT(central.retrieve_connected_peripherals({"fff0"}), ElementsAre("P-1"));

  central.connect("P-1");
  central.discover_services("P-1", {"FFF0"});
  central.discover_characteristics("P-1", "FFF0", {"FFF1"});
  central.set_notify_value("P-1", "FFF0", "FFF1", true);
  central.wait_idle();
  EXPECT_TRUE(central.notify("P-1", "FFF1", std::vector<std::uint8_t>(123, 0)));
  central.ignore_notify_requests(false, true);
  central.set_notify_value("P-1", "FFF0", "FFF1", false);  // never acknowledged
  central.peripheral_disables_notification("P-1", "FFF1");
  EXPECT_FALSE(central.notify("P-1", "FFF1", {1}));
  central.disconnect_peripheral("P-1");
  central.connect("P-1");  // stays pending
  EXPECT_EQ(central.peripheral_state("P-1"), kPeripheralDisconnected);
  central.reconnect_peripheral("P-1");
  central.wait_idle();
  central.set_state(kStatePoweredOff);
  central.wait_idle();

  std::lock_guard lock(rec->mu);
  EXPECT_THAT(rec->events,
              ElementsAre("BleTestQueue: connected P-1", "BleTestQueue: services P-1",
                          "BleTestQueue: characteristics FFF0", "BleTestQueue: notify FFF1 on",
                          "BleTestQueue: value FFF1 123 0", "BleTestQueue: notify FFF1 off",
                          "BleTestQueue: disconnected P-1", "BleTestQueue: connected P-1", "BleTestQueue: state 4"));
}

// ---- the backends: a keyboard with FFF0/FFF1 (Notify) and a device with only 180F ----

class FakeBackend {
 public:
  std::shared_ptr<BluetoothLeCentral> make_central(std::string label, std::weak_ptr<CentralDelegate> delegate) {
    fake::FakeCentralFactory factory;
    factory.add_peripheral({std::string(kKeyboardId),
                            {{"FFF0", std::vector<GattCharacteristic>{{"FFF1", kPropertyNotify, false}}},
                             {"180F", std::vector<GattCharacteristic>{{"2A19", 0x12, false}}}},
                            true,
                            "QV71640 Keyboard"});
    factory.add_peripheral({*identifier_for_address(kBatteryOnlyAddress),
                            {{"180F", std::vector<GattCharacteristic>{{"2A19", 0x12, false}}}},
                            true,
                            "Mouse"});
    auto central = factory.create_central(std::move(label), std::move(delegate));
    fake_ = std::static_pointer_cast<fake::FakeBluetoothLeCentral>(central);
    return central;
  }
  bool notify(std::vector<std::uint8_t> value) { return fake_->notify(std::string(kKeyboardId), "FFF1", value); }
  void take_away() { fake_->disconnect_peripheral(std::string(kKeyboardId)); }
  void peripheral_disables() { fake_->peripheral_disables_notification(std::string(kKeyboardId), "FFF1"); }
  void bring_back() { fake_->reconnect_peripheral(std::string(kKeyboardId)); }
  void power(bool on) { fake_->set_state(on ? kStatePoweredOn : kStatePoweredOff); }
  // The fake ends GATT clients silently on power loss; BlueZ reports the link's end.
  static constexpr bool kDisconnectsOnPowerLoss = false;

 private:
  std::shared_ptr<fake::FakeBluetoothLeCentral> fake_;
};

class BluezBackend {
 public:
  BluezBackend() {
    if (!bus_.start()) return;
    bus_.add_adapter(true);
    const auto keyboard = bus_.add_device(kKeyboardAddress, "QV71640 Keyboard", true);
    const auto fff0 = bus_.add_service(keyboard, "0000fff0-0000-1000-8000-00805f9b34fb");
    fff1_ = bus_.add_characteristic(fff0, "0000fff1-0000-1000-8000-00805f9b34fb", {"read", "notify"});
    const auto battery = bus_.add_service(keyboard, "0000180f-0000-1000-8000-00805f9b34fb");
    (void)bus_.add_characteristic(battery, "00002a19-0000-1000-8000-00805f9b34fb", {"read", "notify"});
    const auto mouse = bus_.add_device(kBatteryOnlyAddress, "Mouse", true);
    const auto mouse_battery = bus_.add_service(mouse, "0000180f-0000-1000-8000-00805f9b34fb");
    (void)bus_.add_characteristic(mouse_battery, "00002a19-0000-1000-8000-00805f9b34fb", {"read", "notify"});
  }
  std::shared_ptr<BluetoothLeCentral> make_central(std::string label, std::weak_ptr<CentralDelegate> delegate) {
    return bluez_central_factory().create_central(std::move(label), std::move(delegate));
  }
  bool notify(std::vector<std::uint8_t> value) { return bus_.notify(fff1_, value); }
  void take_away() { bus_.script("TakeAway", std::string(kKeyboardAddress)); }
  void peripheral_disables() { bus_.set_notifying(fff1_, false); }
  void bring_back() { bus_.script("BringBack", std::string(kKeyboardAddress)); }
  void power(bool on) { bus_.set_powered(on); }
  [[nodiscard]] std::string skip_reason() const { return bus_.skip_reason(); }
  [[nodiscard]] const std::string& error() const { return bus_.error(); }
  static constexpr bool kDisconnectsOnPowerLoss = true;

 private:
  bluez_testing::ScriptedBluez bus_;
  std::string fff1_;
};

template <class Backend>
class CentralContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (std::is_same_v<Backend, BluezBackend>) {
      if (!backend_.skip_reason().empty()) GTEST_SKIP() << backend_.skip_reason();
      ASSERT_EQ(backend_.error(), "");
    }
    rec_ = std::make_shared<Recorder>();
    central_ = backend_.make_central("BleContract", rec_);
    EXPECT_THAT(rec_->take(1), ElementsAre("BleContract: state 5"));
  }

  // Attaches and switches FFF1 on.
  void subscribe() {
    const std::string id(kKeyboardId);
    central_->set_peripheral_delegate(id, rec_);
    central_->connect(id);
    ASSERT_THAT(rec_->take(1), ElementsAre("BleContract: connected " + id));
    central_->discover_services(id, {"FFF0"});
    ASSERT_THAT(rec_->take(1), ElementsAre("BleContract: services " + id));
    central_->discover_characteristics(id, "FFF0", {"FFF1"});
    ASSERT_THAT(rec_->take(1), ElementsAre("BleContract: characteristics FFF0"));
    central_->set_notify_value(id, "FFF0", "FFF1", true);
    ASSERT_THAT(rec_->take(1), ElementsAre("BleContract: notify FFF1 on"));
  }

  Backend backend_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<BluetoothLeCentral> central_;
};

using Backends = ::testing::Types<FakeBackend, BluezBackend>;
TYPED_TEST_SUITE(CentralContract, Backends);

TYPED_TEST(CentralContract, FindsConnectedPeripheralsByServiceAndByIdentifier) {
  auto& central = *this->central_;
  const std::string id(kKeyboardId);
  const std::string mouse = *identifier_for_address(kBatteryOnlyAddress);
  EXPECT_THAT(central.retrieve_connected_peripherals({"fff0"}), ElementsAre(id));
  EXPECT_THAT(central.retrieve_connected_peripherals({"0000FFF0-0000-1000-8000-00805F9B34FB"}), ElementsAre(id));
  EXPECT_THAT(central.retrieve_connected_peripherals({"180F"}), ::testing::UnorderedElementsAre(mouse, id));
  EXPECT_TRUE(central.retrieve_connected_peripherals({"1812"}).empty());
  EXPECT_THAT(central.retrieve_peripherals({"00000000-0000-0000-0000-A4C1385E1F6A", "unknown"}), ElementsAre(id));
  EXPECT_EQ(central.peripheral_name(id), "QV71640 Keyboard");
  EXPECT_EQ(central.peripheral_name("00000000-0000-0000-0000-000000000000"), std::nullopt);
  EXPECT_EQ(central.peripheral_state(id), kPeripheralConnected);
  EXPECT_EQ(central.services(id), std::nullopt);  // nothing discovered yet
}

TYPED_TEST(CentralContract, SubscribesAndDeliversValuesInOrderOnItsQueue) {
  ASSERT_NO_FATAL_FAILURE(this->subscribe());
  auto& central = *this->central_;
  const std::string id(kKeyboardId);
  const auto services = central.services(id);
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ(short_uuid((*services)[0].uuid), "FFF0");
  ASSERT_TRUE((*services)[0].characteristics);
  ASSERT_EQ((*services)[0].characteristics->size(), 1u);
  const auto& fff1 = (*services)[0].characteristics->front();
  EXPECT_EQ(short_uuid(fff1.uuid), "FFF1");
  EXPECT_NE(fff1.properties & kPropertyNotify, 0);
  EXPECT_TRUE(fff1.is_notifying);

  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(this->backend_.notify(std::vector<std::uint8_t>(123, i)));
  central.set_notify_value(id, "FFF0", "FFF1", false);
  EXPECT_THAT(this->rec_->take(4), ElementsAre("BleContract: value FFF1 123 1", "BleContract: value FFF1 123 2",
                                               "BleContract: value FFF1 123 3", "BleContract: notify FFF1 off"));
  EXPECT_FALSE(this->backend_.notify({9}));
  EXPECT_FALSE(central.services(id)->front().characteristics->front().is_notifying);
}

// A switch-off the keyboard makes by itself is reported while it stays connected; at a
// link's end only the disconnection is.
TYPED_TEST(CentralContract, AnUnaskedSwitchOffIsReportedUnlessTheLinkEnds) {
  ASSERT_NO_FATAL_FAILURE(this->subscribe());
  const std::string id(kKeyboardId);
  this->backend_.peripheral_disables();
  EXPECT_THAT(this->rec_->take(1), ElementsAre("BleContract: notify FFF1 off"));
  this->central_->set_notify_value(id, "FFF0", "FFF1", true);
  EXPECT_THAT(this->rec_->take(1), ElementsAre("BleContract: notify FFF1 on"));
  this->backend_.take_away();
  EXPECT_THAT(this->rec_->take(1), ElementsAre("BleContract: disconnected " + id));
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(this->rec_->wait(0).empty());
}

TYPED_TEST(CentralContract, AConnectRequestWaitsForThePeripheralToReturn) {
  ASSERT_NO_FATAL_FAILURE(this->subscribe());
  auto& central = *this->central_;
  const std::string id(kKeyboardId);
  this->backend_.take_away();
  EXPECT_THAT(this->rec_->take(1), ElementsAre("BleContract: disconnected " + id));
  EXPECT_EQ(central.peripheral_state(id), kPeripheralDisconnected);
  EXPECT_TRUE(central.retrieve_connected_peripherals({"FFF0"}).empty());
  central.connect(id);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(this->rec_->wait(0).empty());  // pending
  this->backend_.bring_back();
  EXPECT_THAT(this->rec_->take(1), ElementsAre("BleContract: connected " + id));
  central.discover_services(id, {"FFF0"});
  central.discover_characteristics(id, "FFF0", {"FFF1"});
  central.set_notify_value(id, "FFF0", "FFF1", true);
  EXPECT_THAT(this->rec_->take(3), ElementsAre("BleContract: services " + id, "BleContract: characteristics FFF0",
                                               "BleContract: notify FFF1 on"));
}

TYPED_TEST(CentralContract, PowerLossEndsTheClientUntilPowerReturns) {
  ASSERT_NO_FATAL_FAILURE(this->subscribe());
  auto& central = *this->central_;
  const std::string id(kKeyboardId);
  this->backend_.power(false);
  auto events = this->rec_->take(TypeParam::kDisconnectsOnPowerLoss ? 2 : 1);
  EXPECT_THAT(events, ::testing::Contains("BleContract: state 4"));
  EXPECT_EQ(central.state(), kStatePoweredOff);
  EXPECT_EQ(central.peripheral_state(id), kPeripheralDisconnected);
  EXPECT_TRUE(central.retrieve_connected_peripherals({"FFF0"}).empty());
  this->backend_.power(true);
  EXPECT_THAT(this->rec_->take(2), ElementsAre("BleContract: state 5", "BleContract: connected " + id));
}

// ---- what BlueZ and the bus give the central over BlueZ ----

struct Start {
  const char* what;
  bool run_bluez = true;
  bool deny = false;
  bool adapter = true;
  bool powered = true;
  const char* power_state = nullptr;
  int state;
};

TEST(BluezCentral, ReportsTheStateBlueZAndTheBusGiveOnceAtCreation) {
  const Start cases[] = {
      {.what = "powered", .state = kStatePoweredOn},
      {.what = "powered off", .powered = false, .state = kStatePoweredOff},
      {.what = "turning on", .powered = false, .power_state = "off-enabling", .state = kStateResetting},
      {.what = "no adapter", .adapter = false, .state = kStateUnsupported},
      {.what = "no bluetoothd", .run_bluez = false, .state = kStateUnsupported},
      {.what = "access denied", .deny = true, .state = kStateUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bluez_testing::ScriptedBluez bus;
    if (!bus.start({.run_bluez = c.run_bluez, .deny_object_manager = c.deny})) {
      if (!bus.skip_reason().empty()) GTEST_SKIP() << bus.skip_reason();
      FAIL() << bus.error();
    }
    if (c.run_bluez && c.adapter) bus.add_adapter(c.powered);
    if (c.power_state != nullptr) bus.script("SetPowerState", c.power_state);
    auto rec = std::make_shared<Recorder>();
    auto central = bluez_central_factory().create_central("BleStates", rec);
    EXPECT_THAT(rec->wait(1), ElementsAre("BleStates: state " + std::to_string(c.state)));
    EXPECT_EQ(central->state(), c.state);
    EXPECT_TRUE(central->retrieve_connected_peripherals({"FFF0"}).empty());
  }
}

TEST(BluezCentral, WithoutASystemBusEveryCentralIsUnsupported) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/murmex-no-bus", 1);
  auto rec = std::make_shared<Recorder>();
  auto central = bluez_central_factory().create_central("BleNoBus", rec);
  EXPECT_THAT(rec->wait(1), ElementsAre("BleNoBus: state 2"));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// bluetoothd going away is a state change and the end of every GATT client; a BlueZ
// that comes back is read afresh.
TEST(BluezCentral, BluezGoingAwayEndsTheClientsAndItsReturnIsRead) {
  bluez_testing::ScriptedBluez bus;
  START_SCRIPTED_BLUEZ_OR_SKIP(bus);
  bus.add_adapter(true);
  (void)bus.add_device(kKeyboardAddress, "QV71640 Keyboard", true);
  auto rec = std::make_shared<Recorder>();
  auto central = bluez_central_factory().create_central("BleGone", rec);
  const std::string id(kKeyboardId);
  central->connect(id);
  ASSERT_THAT(rec->take(2), ElementsAre("BleGone: state 5", "BleGone: connected " + id));
  bus.stop_bluez();
  EXPECT_THAT(rec->take(2), ElementsAre("BleGone: state 2", "BleGone: disconnected " + id));
  EXPECT_EQ(central->peripheral_state(id), kPeripheralDisconnected);
  ASSERT_TRUE(bus.start_bluez()) << bus.error();
  bus.add_adapter(false);
  EXPECT_THAT(rec->take(1), ElementsAre("BleGone: state 4"));
}

// The last holder of a central lets go of it in the central's first callback, just after
// asking for a connection whose answer the central queues behind that callback.
struct LettingGo final : CentralDelegate {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<BluetoothLeCentral> central;
  std::promise<void> held;
  std::shared_future<void> ready = held.get_future().share();
  void did_update_state(BluetoothLeCentral&, int state) override {
    ready.wait();
    central->connect(std::string(kKeyboardId));
    central.reset();
    rec->add("let go at state " + std::to_string(state));
  }
  void did_connect(BluetoothLeCentral&, const std::string& id) override { rec->add("connected " + id); }
  void did_disconnect(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>&) override {
    rec->add("disconnected " + id);
  }
  void did_fail_to_connect(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>&) override {
    rec->add("failed " + id);
  }
};

// A central let go of in one of its own callbacks goes at once and calls nobody after
// that: what it had queued goes with it (its queue thread never runs on the freed central).
TEST(BluezCentral, LetGoInItsOwnCallbackItCallsNobodyAfterwards) {
  bluez_testing::ScriptedBluez bus;
  START_SCRIPTED_BLUEZ_OR_SKIP(bus);
  bus.add_adapter(true);
  (void)bus.add_device(kKeyboardAddress, "QV71640 Keyboard", true);
  for (int round = 0; round < 5; ++round) {
    auto holder = std::make_shared<LettingGo>();
    holder->central = bluez_central_factory().create_central("BleLetGo", holder);
    holder->held.set_value();
    EXPECT_THAT(holder->rec->wait(2, 300ms), ElementsAre("BleLetGo: let go at state 5")) << "round " << round;
  }
}

// The system keeps the keyboard's connection: the central asks BlueZ to connect a
// device that is not connected and never asks it to disconnect.
TEST(BluezCentral, AsksBluezToConnectOnlyWhatIsNotConnectedAndNeverDisconnects) {
  bluez_testing::ScriptedBluez bus;
  START_SCRIPTED_BLUEZ_OR_SKIP(bus);
  bus.add_adapter(true);
  const auto keyboard = bus.add_device(kKeyboardAddress, "QV71640 Keyboard", false);
  const auto fff0 = bus.add_service(keyboard, "0000fff0-0000-1000-8000-00805f9b34fb");
  (void)bus.add_characteristic(fff0, "0000fff1-0000-1000-8000-00805f9b34fb", {"notify"});
  auto rec = std::make_shared<Recorder>();
  auto central = bluez_central_factory().create_central("BleAsk", rec);
  const std::string id(kKeyboardId);
  ASSERT_THAT(rec->take(1), ElementsAre("BleAsk: state 5"));
  EXPECT_TRUE(central->retrieve_connected_peripherals({"FFF0"}).empty());
  central->set_peripheral_delegate(id, rec);
  central->connect(id);
  ASSERT_THAT(rec->take(1), ElementsAre("BleAsk: connected " + id));
  central->discover_services(id, {});
  central->discover_characteristics(id, "FFF0", {});
  central->set_notify_value(id, "FFF0", "FFF1", true);
  central->set_notify_value(id, "FFF0", "FFF1", true);  // already on: acknowledged all the same
  EXPECT_THAT(rec->take(4), ElementsAre("BleAsk: services " + id, "BleAsk: characteristics FFF0",
                                        "BleAsk: notify FFF1 on", "BleAsk: notify FFF1 on"));
  central.reset();
  // The second switch can be acknowledged by the first one's answer (Notifying is on by
  // then), so its own call may still be on its way to BlueZ: looked for until it is in.
  auto calls = bus.calls();
  for (auto end = std::chrono::steady_clock::now() + 10s; calls.size() < 3 && std::chrono::steady_clock::now() < end;
       calls = bus.calls()) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(calls, ElementsAre("Connect A4:C1:38:5E:1F:6A", "StartNotify 0000fff1-0000-1000-8000-00805f9b34fb",
                                 "StartNotify 0000fff1-0000-1000-8000-00805f9b34fb"));
}

// The adapters BlueZ has and what their discovery found, in the identifier form the
// centrals use for the same devices. The discovery is filtered to LE (a dual-mode
// adapter's unfiltered discovery runs classic inquiry too); a BlueZ that refuses the
// filter gets no discovery at all.
TEST(BluezAdapterManager, ScansThroughDiscoveryAndListsTheAdaptersDevices) {
  bluez_testing::ScriptedBluez bus;
  START_SCRIPTED_BLUEZ_OR_SKIP(bus);
  bus.add_adapter(true);
  const auto keyboard = bus.add_device(kKeyboardAddress, "QV71640 Keyboard", true);
  (void)bus.add_service(keyboard, "0000fff0-0000-1000-8000-00805f9b34fb");
  bus.add_advertiser("A4:C1:38:00:00:07", "Xiaomi RC", {"ab5e0001-5a21-4f05-bc7d-af01f617b664", "1812"});
  auto adapters = bluez_adapter_manager().adapters();
  ASSERT_TRUE(adapters) << adapters.error();
  ASSERT_EQ(adapters->size(), 1u);
  auto& adapter = *adapters->front();
  ASSERT_TRUE(adapter.start_scan());
  ASSERT_TRUE(adapter.stop_scan());
  auto seen = adapter.peripherals();
  ASSERT_TRUE(seen) << seen.error();
  std::vector<std::string> listed;
  for (const auto& p : *seen) {
    auto props = p->properties();
    ASSERT_TRUE(props && *props);
    auto connected = p->is_connected();
    ASSERT_TRUE(connected);
    std::string services;
    for (const auto& u : (*props)->services) services += " " + u;
    listed.push_back(p->address() + " " + (*props)->local_name.value_or("-") + (*connected ? " connected" : "") +
                     services);
  }
  EXPECT_THAT(listed, ElementsAre("00000000-0000-0000-0000-a4c138000007 Xiaomi RC "
                                  "ab5e0001-5a21-4f05-bc7d-af01f617b664 1812",
                                  std::string(kKeyboardId) + " QV71640 Keyboard connected"));
  EXPECT_THAT(bus.calls(), ElementsAre("SetDiscoveryFilter Transport=le", "StartDiscovery", "StopDiscovery"));

  bus.script("RefuseFilter");
  auto refused = adapter.start_scan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "set the LE discovery filter: Invalid arguments in method call");
  EXPECT_THAT(bus.calls(), ElementsAre("SetDiscoveryFilter Transport=le", "StartDiscovery", "StopDiscovery",
                                       "SetDiscoveryFilter Transport=le"));
}

TEST(BluezAdapterManager, AnswersWhatBluezAndTheBusGive) {
  struct Case {
    const char* what;
    bool run_bluez = true;
    bool deny = false;
    bool powered = true;
    std::size_t adapters = 1;
    bool listing_fails = false;
    const char* scan_error = nullptr;
  };
  const Case cases[] = {
      {.what = "no bluetoothd", .run_bluez = false, .adapters = 0},
      {.what = "powered off", .powered = false, .scan_error = "Resource Not Ready"},
      {.what = "access denied", .deny = true, .adapters = 0, .listing_fails = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bluez_testing::ScriptedBluez bus;
    if (!bus.start({.run_bluez = c.run_bluez, .deny_object_manager = c.deny})) {
      if (!bus.skip_reason().empty()) GTEST_SKIP() << bus.skip_reason();
      FAIL() << bus.error();
    }
    if (c.run_bluez) bus.add_adapter(c.powered);
    auto adapters = bluez_adapter_manager().adapters();
    ASSERT_EQ(adapters.has_value(), !c.listing_fails);
    if (!adapters) {
      EXPECT_THAT(adapters.error(), ::testing::HasSubstr("org.freedesktop.DBus.ObjectManager"));
      continue;
    }
    ASSERT_EQ(adapters->size(), c.adapters);
    if (c.adapters == 0) continue;
    auto started = adapters->front()->start_scan();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.scan_error);
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/murmex-no-bus", 1);
  auto none = bluez_adapter_manager().adapters();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no system bus, no adapter";
}

TEST(BluezCentral, IdentifierForAddress) {
  EXPECT_EQ(identifier_for_address("A4:C1:38:5E:1F:6A"), "00000000-0000-0000-0000-a4c1385e1f6a");
  EXPECT_EQ(identifier_for_address("a4c1385e1f6a"), "00000000-0000-0000-0000-a4c1385e1f6a");
  for (const char* bad : {"", "A4:C1:38:5E:1F", "A4-C1-38-5E-1F-6A", "A4:C1:38:5E:1F:6G", "A4:C1:38:5E:1F:6A:00"}) {
    EXPECT_EQ(identifier_for_address(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace platform::ble
