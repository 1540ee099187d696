// The Android-TV remotes through BlueZ: the connected-remote query through a central and
// the advertisement scan through the adapter manager read the same BlueZ objects (a
// scripted BlueZ on a private bus), and one remote seen both ways is gathered once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/runtime.h"
#include "murmex_keyboard/android_tv_remote/android_tv.h"
#include "murmex_keyboard/driver/scan.h"
#include "scripted_bluez.h"

namespace murmex_keyboard::driver {
namespace {

using android_tv_remote::AtvvRemoteCandidate;
using namespace std::chrono_literals;

constexpr const char* kAtvv = "ab5e0001-5a21-4f05-bc7d-af01f617b664";
constexpr const char* kHid = "00001812-0000-1000-8000-00805f9b34fb";
constexpr const char* kBattery = "0000180f-0000-1000-8000-00805f9b34fb";

class BluezRemotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_unique<base::rt::Runtime>(base::rt::RuntimeOptions{.worker_threads = 2});
  }
  void TearDown() override { runtime->shutdown(); }
  platform::bluez_testing::ScriptedBluez bus;
  base::rt::RealClock clock;
  KeyboardPlatform platform{.centrals = &platform::ble::bluez_central_factory(),
                            .adapters = &platform::ble::bluez_adapter_manager(),
                            .clock = &clock};
  std::unique_ptr<base::rt::Runtime> runtime;
};

TEST_F(BluezRemotesTest, ConnectedAndAdvertisingRemotesAreGatheredOnce) {
  if (!bus.start()) {
    if (!bus.skip_reason().empty()) GTEST_SKIP() << bus.skip_reason();
    FAIL() << bus.error();
  }
  bus.add_adapter(true);
  const auto connected = bus.add_device("A4:C1:38:00:00:08", "Xiaomi RC", true);
  (void)bus.add_service(connected, kAtvv);
  bus.add_advertiser("A4:C1:38:00:00:07", "Mi Remote", {kHid, kBattery});
  bus.add_advertiser("A4:C1:38:00:00:09", "Headphones", {kBattery});
  auto gathered = runtime->block_on(gather_remote_candidates(platform, *runtime, 100ms));
  ASSERT_TRUE(gathered) << gathered.error();
  EXPECT_THAT(*gathered,
              ::testing::ElementsAre(
                  AtvvRemoteCandidate{.address = "00000000-0000-0000-0000-a4c138000008",
                                      .service_uuids = {kAtvv},
                                      .source = "core_bluetooth_connected",
                                      .name = "Xiaomi RC",
                                      .connected = true,
                                      .has_atvv_service = true},
                  AtvvRemoteCandidate{.address = "00000000-0000-0000-0000-a4c138000007",
                                      .service_uuids = {kHid, kBattery},
                                      .source = "advertisement",
                                      .name = "Mi Remote",
                                      .connected = false,
                                      .has_atvv_service = false,
                                      .has_hid_service = true,
                                      .has_battery_service = true}));
  EXPECT_THAT(bus.calls(), ::testing::ElementsAre("SetDiscoveryFilter Transport=le", "StartDiscovery", "StopDiscovery"))
      << "never connects a remote";

  // Connected only: the connected remote, and no discovery.
  auto connected_only = runtime->block_on(gather_remote_candidates(platform, *runtime, 100ms, RemoteSearch::ConnectedOnly));
  ASSERT_TRUE(connected_only) << connected_only.error();
  ASSERT_EQ(connected_only->size(), 1u);
  EXPECT_EQ(connected_only->front().name, "Xiaomi RC");
  EXPECT_EQ(bus.calls().size(), 3u) << "a connected-only search scanned";
}

// Each answers at once with its state, well inside the query's 8 s.
TEST_F(BluezRemotesTest, TheConnectedQueryAnswersTheStateBluezGives) {
  struct Case {
    const char* what;
    bool run_bluez = true;
    bool adapter = true;
    const char* error;
  };
  const Case cases[] = {
      {"powered off", true, true, "CoreBluetooth is unavailable for ATVV: CBManagerState(4)"},
      {"no adapter", true, false, "CoreBluetooth is unavailable for ATVV: CBManagerState(2)"},
      {"no bluetoothd", false, false, "CoreBluetooth is unavailable for ATVV: CBManagerState(2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::bluez_testing::ScriptedBluez each;
    if (!each.start({.run_bluez = c.run_bluez})) {
      if (!each.skip_reason().empty()) GTEST_SKIP() << each.skip_reason();
      FAIL() << each.error();
    }
    if (c.adapter) each.add_adapter(false);
    const auto started = std::chrono::steady_clock::now();
    auto remotes = android_tv_remote::connected_candidates(platform);
    ASSERT_FALSE(remotes);
    EXPECT_EQ(remotes.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

}  // namespace
}  // namespace murmex_keyboard::driver
