#include "platform/bluetooth_le.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>

#include "platform/fake/bluetooth_le.h"

namespace platform::ble {
namespace {

using ::testing::ElementsAre;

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

// Records every callback with the name of the thread it ran on.
struct Recorder final : CentralDelegate, PeripheralDelegate {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + ": " + e);
  }
  void did_update_state(BluetoothLeCentral&, int state) override { add("state " + std::to_string(state)); }
  void did_connect(BluetoothLeCentral&, const std::string& id) override { add("connected " + id); }
  void did_disconnect(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>& e) override {
    add("disconnected " + id + (e ? " " + e->localized_description : ""));
  }
  void did_fail_to_connect(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>&) override {
    add("failed " + id);
  }
  void did_discover_services(BluetoothLeCentral&, const std::string& id, const std::optional<BleError>&) override {
    add("services " + id);
  }
  void did_discover_characteristics(BluetoothLeCentral&, const std::string&, const std::string& service,
                                    const std::optional<BleError>&) override {
    add("characteristics " + service);
  }
  void did_update_notification_state(BluetoothLeCentral&, const std::string&, const GattCharacteristic& c,
                                     const std::optional<BleError>&) override {
    add("notify " + c.uuid + (c.is_notifying ? " on" : " off"));
  }
  void did_update_value(BluetoothLeCentral&, const std::string&, const std::string& c,
                        std::span<const std::uint8_t> v, const std::optional<BleError>&) override {
    add("value " + c + " " + std::to_string(v.size()));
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
                          "BleTestQueue: value FFF1 123", "BleTestQueue: notify FFF1 off",
                          "BleTestQueue: disconnected P-1", "BleTestQueue: connected P-1", "BleTestQueue: state 4"));
}

}  // namespace
}  // namespace platform::ble
