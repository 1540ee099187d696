// The combined scan, platform identity, display names, voice remotes and the capability
// enrichment, over the fake HID host and registry and the fake Bluetooth LE services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/runtime.h"
#include "murmex_keyboard/android_tv_remote/android_tv.h"
#include "murmex_keyboard/driver/display_name.h"
#include "murmex_keyboard/driver/scan.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "platform/fake/bluetooth_le.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::driver {
namespace {

using namespace std::chrono_literals;
using android_tv_remote::AtvvRemoteCandidate;
using ::testing::ElementsAre;
namespace fake = platform::fake;

constexpr const char* kRemoteId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr const char* kKeyboardId = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

platform::HidDeviceInfo device(std::string path, std::uint16_t vid, std::uint16_t pid, platform::HidBusType bus,
                               std::optional<std::string> product, std::uint16_t page, std::uint16_t usage) {
  platform::HidDeviceInfo d;
  d.path = std::move(path);
  d.vendor_id = vid;
  d.product_id = pid;
  d.product = std::move(product);
  d.usage_page = page;
  d.usage = usage;
  d.bus_type = bus;
  return d;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.add_device(device("/dev/hidraw1", 0x1D50, 0x615E, platform::HidBusType::Usb, "Corne", 1, 6), nullptr);
    qv.attach(host, "DevSrvsID:+42", platform::HidBusType::Bluetooth);
    host.add_device(device("DevSrvsID:77", 0x2717, 0x32B8, platform::HidBusType::Bluetooth,
                           "Xiaomi Bluetooth Remote", 0x000C, 0x0001),
                    nullptr);
    host.add_device(device("DevSrvsID:77", 0x2717, 0x32B8, platform::HidBusType::Bluetooth,
                           "Xiaomi Bluetooth Remote", 0x0001, 0x0006),
                    nullptr);
    host.add_device(device("/dev/hidraw8", 0x2717, 0x32B8, platform::HidBusType::Usb, "xiaomi remote", 1, 6),
                    nullptr);
    host.add_device(device("DevSrvsID:80", 0x046D, 0xB023, platform::HidBusType::Bluetooth, "MX Keys", 1, 6),
                    nullptr);
    registry.set_entry(42, std::string("{") + kKeyboardId + "}");
    registry.set_entry(77, kRemoteId);
    adapters.add_adapter(adapter);
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  fake::FakeHidHost host;
  fake::FakeHidRegistry registry;
  fake::FakeCentralFactory centrals;
  fake::FakeAdapterManager adapters;
  std::shared_ptr<fake::FakeBleAdapter> adapter = std::make_shared<fake::FakeBleAdapter>();
  testing::Qv71640Emulator qv{*clock};
  KeyboardPlatform platform{.hid = &host, .hid_registry = &registry, .centrals = &centrals, .adapters = &adapters,
                            .clock = clock.get()};
};

TEST_F(ScanTest, FamiliesInOrderWithPlatformIdentity) {
  auto all = scan_keyboards(platform, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  std::vector<KeyboardProtocol> protocols;
  for (const auto& c : *all) protocols.push_back(c.protocol);
  EXPECT_THAT(protocols, ElementsAre(KeyboardProtocol::Zmk, KeyboardProtocol::Qv71640, KeyboardProtocol::AndroidTv));
  EXPECT_EQ((*all)[0].platform_id, std::nullopt);  // USB: never looked up
  EXPECT_EQ((*all)[1].platform_id, std::string("{") + kKeyboardId + "}");
  EXPECT_EQ((*all)[2].platform_id, kRemoteId);
  EXPECT_THAT((*all)[2].usages, ElementsAre("0001:0006", "000c:0001"));
  EXPECT_EQ((*all)[2].selector, "--protocol android_tv --path DevSrvsID:77");
  EXPECT_THAT(registry.lookups(), ElementsAre(42u, 77u));

  const std::size_t before = host.contexts_created();
  auto only = scan_keyboards(platform, KeyboardProtocol::Qv71640);
  ASSERT_TRUE(only) << only.error();
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(host.contexts_created(), before + 1);  // neither the ZMK nor the remote scan ran

  host.fail_contexts("permission denied");
  auto failed = scan_keyboards(platform, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "open HID API: permission denied");
}

TEST_F(ScanTest, PhysicalDeviceIds) {
  registry.set_entry(18446744073709551615u, "max");
  auto bluetooth = device("/dev/hidraw5", 0x28E9, 0x3000, platform::HidBusType::Bluetooth, "QV71640", 0xFF00, 1);
  bluetooth.serial_number = "a4:c1:38:5e:1f:6a";
  host.add_device(bluetooth, nullptr);
  auto usb = device("/dev/hidraw6", 0x28E9, 0x3297, platform::HidBusType::Usb, "QV71640", 0xFF00, 1);
  usb.serial_number = "a4:c1:38:5e:1f:6b";
  host.add_device(usb, nullptr);
  auto no_address = device("/dev/hidraw7", 0x28E9, 0x3000, platform::HidBusType::Bluetooth, "QV71640", 0xFF00, 1);
  no_address.serial_number = "";
  host.add_device(no_address, nullptr);
  struct Case {
    const char* path;
    std::optional<std::string> id;
  };
  for (const Case& c : {Case{"DevSrvsID:+42", std::string("{") + kKeyboardId + "}"}, Case{"DevSrvsID:77", kRemoteId},
                        Case{"DevSrvsID:18446744073709551615", "max"}, Case{"DevSrvsID:18446744073709551616", {}},
                        Case{"DevSrvsID:-42", {}}, Case{"DevSrvsID:", {}}, Case{"DevSrvsID:+", {}},
                        Case{"DevSrvsID:4x", {}}, Case{"/dev/hidraw3", {}}, Case{"DevSrvsID:5", {}},
                        Case{"/dev/hidraw5", "00000000-0000-0000-0000-a4c1385e1f6a"}, Case{"/dev/hidraw6", {}},
                        Case{"/dev/hidraw7", {}}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform_identity::physical_device_id(platform, c.path), c.id);
  }
  EXPECT_EQ(platform_identity::physical_device_id(product_keyboard_platform(), "/dev/hidraw0"), std::nullopt);
}

KeyboardCandidate qv71640_candidate(std::string transport, std::uint16_t pid, std::optional<std::string> id) {
  KeyboardCandidate c;
  c.protocol = KeyboardProtocol::Qv71640;
  c.transport = std::move(transport);
  c.vendor_id = 0x28E9;
  c.product_id = pid;
  c.platform_id = std::move(id);
  return c;
}

TEST_F(ScanTest, MicrophoneRuleIsBluetoothOnlyAndIdempotent) {
  std::vector<KeyboardCandidate> list = {qv71640_candidate("bluetooth", 0x3000, "abc"),
                                         qv71640_candidate("Bluetooth", 0x3000, std::nullopt),
                                         qv71640_candidate("usb", 0x3297, "usb-id"),
                                         qv71640_candidate("usb", 0x3000, "x")};
  list[2].microphone.supported = true;  // stale: cleared
  list[2].capabilities.microphone = true;
  apply_qv71640_microphone_capability(list);
  const auto once = list;
  apply_qv71640_microphone_capability(list);
  EXPECT_EQ(list, once);
  EXPECT_EQ(list[0].microphone, (KeyboardMicrophoneCapability{"abc", std::string(kQv71640MicrophoneService), true}));
  EXPECT_TRUE(list[0].capabilities.microphone);
  EXPECT_TRUE(list[1].microphone.supported);
  EXPECT_EQ(list[1].microphone.peripheral_id, std::nullopt);
  for (const std::size_t usb : {2u, 3u}) {
    EXPECT_EQ(list[usb].microphone, KeyboardMicrophoneCapability{});
    EXPECT_FALSE(list[usb].capabilities.microphone);
  }
}

class EnrichTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    base::rt::RuntimeOptions options;
    options.worker_threads = 2;
    options.clock = clock;
    runtime = std::make_unique<base::rt::Runtime>(options);
    auto scanned = scan_keyboards(platform, std::nullopt);
    ASSERT_TRUE(scanned) << scanned.error();
    candidates = std::move(*scanned);
  }
  void TearDown() override { runtime->shutdown(); }

  // Runs the enrichment and moves the clock over the 3 s scan window once it sleeps.
  void enrich(bool include_remotes) {
    auto handle = runtime->spawn(enrich_keyboard_capabilities(platform, *runtime, candidates, include_remotes, 3s));
    if (include_remotes) {
      for (int i = 0; i < 5000 && (adapter->calls().empty() || clock->parked() == 0); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_THAT(adapter->calls(), ElementsAre("start_scan"));
      EXPECT_EQ(clock->advance(3s), 1u);
    }
    ASSERT_TRUE(handle.blocking_join());
  }

  const KeyboardCandidate& remote() const { return candidates[2]; }

  std::unique_ptr<base::rt::Runtime> runtime;
  std::vector<KeyboardCandidate> candidates;
};

TEST_F(EnrichTest, WithoutRemotesNoBluetoothIsTouched) {
  enrich(false);
  EXPECT_EQ(adapters.listings(), 0u);
  EXPECT_THAT(centrals.created(), ::testing::IsEmpty());
  EXPECT_TRUE(candidates[1].capabilities.microphone);  // the Bluetooth QV71640
  EXPECT_FALSE(remote().microphone.supported);
}

TEST_F(EnrichTest, OneRemoteIsLinkedWhateverItsName) {
  centrals.add_peripheral(fake::FakePeripheralSpec{
      .id = "0A0B0C0D-0000-4000-8000-000000000001",
      .services = {platform::ble::GattService{.uuid = "AB5E0001-5A21-4F05-BC7D-AF01F617B664", .characteristics = {}}},
      .connected = true,
      .name = "Living room"});
  adapter->add_advertisement({.address = "AA:BB:CC:DD:EE:01",
                              .properties = platform::ble::AdvertisedProperties{"Mi Remote", {"1812", "180F"}}});
  adapter->add_advertisement({.address = "AA:BB:CC:DD:EE:02", .properties = std::nullopt});
  adapter->add_advertisement({.address = "AA:BB:CC:DD:EE:03",
                              .properties = platform::ble::AdvertisedProperties{"Headphones", {"180F"}}});
  enrich(true);
  EXPECT_THAT(adapter->calls(), ElementsAre("start_scan", "stop_scan", "peripherals"));
  EXPECT_THAT(centrals.created(), ElementsAre("MurmexAtvvCoreBluetooth"));
  EXPECT_EQ(remote().microphone,
            (KeyboardMicrophoneCapability{"0A0B0C0D-0000-4000-8000-000000000001",
                                          std::string(android_tv_remote::kAtvvServiceUuid), true}));
  EXPECT_TRUE(remote().capabilities.microphone);
  EXPECT_FALSE(remote().capabilities.battery);  // the connected remote does not say
  EXPECT_TRUE(candidates[1].capabilities.microphone);
}

TEST_F(EnrichTest, GatheringFailuresLeaveNoRemotes) {
  centrals.add_peripheral(fake::FakePeripheralSpec{
      .id = "0A0B0C0D-0000-4000-8000-000000000001",
      .services = {platform::ble::GattService{.uuid = std::string(android_tv_remote::kAtvvServiceUuid),
                                              .characteristics = {}}},
      .connected = true,
      .name = "Living room"});
  adapter->fail_peripherals("adapter gone");
  enrich(true);
  EXPECT_FALSE(remote().microphone.supported);  // the connected remote is dropped too
  EXPECT_TRUE(candidates[1].capabilities.microphone);
}

TEST(AndroidTvRemotes, NameHintMergeAndCapabilityRule) {
  for (const char* name : {"XIAOMI RC", " 小米蓝牙遥控器 ", "MI Remote", "my BT remote", "Remote Control 2"}) {
    EXPECT_TRUE(android_tv_remote::is_remote_name_hint(name)) << name;
  }
  EXPECT_FALSE(android_tv_remote::is_remote_name_hint("MX Keys"));

  std::vector<AtvvRemoteCandidate> remotes;
  android_tv_remote::push_candidate(remotes, {.address = "aa:bb", .name = "first"});
  android_tv_remote::push_candidate(remotes, {.address = "AA:BB", .name = "second"});
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].name, "first");

  const auto tv = [](std::string product) {
    KeyboardCandidate c;
    c.protocol = KeyboardProtocol::AndroidTv;
    c.product = std::move(product);
    return c;
  };
  const auto atvv = [](std::string address, std::string name, std::optional<bool> battery) {
    return AtvvRemoteCandidate{.address = std::move(address), .name = std::move(name), .has_atvv_service = true,
                               .has_battery_service = battery};
  };
  std::vector<KeyboardCandidate> same = {tv("Xiaomi RC"), tv("xiaomi rc ")};
  android_tv_remote::apply_android_tv_capabilities(same, {atvv("1", "Xiaomi RC", true), atvv("2", "other", true)});
  EXPECT_FALSE(same[0].microphone.supported);  // ambiguous product: never linked by name
  EXPECT_FALSE(same[1].microphone.supported);

  std::vector<KeyboardCandidate> named = {tv("Xiaomi RC"), tv("Mi Box Remote")};
  android_tv_remote::apply_android_tv_capabilities(named, {atvv("1", " mi box remote", true), atvv("2", "zzz", false)});
  EXPECT_FALSE(named[0].microphone.supported);
  EXPECT_EQ(named[1].microphone.peripheral_id, "1");
  EXPECT_TRUE(named[1].capabilities.battery);
}

TEST(AndroidTvRemotes, ConnectedQueryNeedsPower) {
  base::rt::ManualClock clock;
  fake::FakeCentralFactory centrals(platform::ble::kStatePoweredOff);
  KeyboardPlatform p{.centrals = &centrals, .clock = &clock};
  auto off = android_tv_remote::connected_candidates(p);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "CoreBluetooth is unavailable for ATVV: CBManagerState(4)");

  auto product = android_tv_remote::connected_candidates(product_keyboard_platform());
  ASSERT_FALSE(product);
  EXPECT_EQ(product.error(), "CoreBluetooth is unavailable for ATVV: CBManagerState(2)");
}

TEST(DisplayNames, QueriesResolutionAndApply) {
  base::rt::ManualClock clock;
  fake::FakeCentralFactory centrals;
  centrals.add_peripheral({.id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8", .services = {}, .connected = true, .name = "Desk Keyboard"});
  centrals.add_peripheral({.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301", .services = {}, .connected = true, .name = "   "});
  KeyboardPlatform p{.centrals = &centrals, .clock = &clock};

  std::vector<KeyboardCandidate> list(3);
  list[0].transport = "usb";
  list[0].platform_id = "usb-id";
  list[1].transport = "Bluetooth";
  list[1].platform_id = std::string("{") + kKeyboardId + "}";  // braces, upper case
  list[2].transport = "bluetooth";
  list[2].platform_id = kRemoteId;
  list[2].display_name = "kept";
  const auto queries = display_name::candidate_queries(list);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].index, 1u);

  const auto resolved = display_name::resolve_blocking(p, queries);
  EXPECT_THAT(resolved, ElementsAre(display_name::ResolvedDisplayName{1, "Desk Keyboard"}));
  display_name::apply(list, resolved);
  display_name::apply(list, {{7, "out of range"}, {0, "  "}});
  EXPECT_EQ(list[1].display_name, "Desk Keyboard");
  EXPECT_EQ(list[2].display_name, "kept");
  EXPECT_EQ(list[0].display_name, std::nullopt);

  using display_name::PlatformDisplayName;
  const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  EXPECT_EQ(display_name::display_name_for_platform_id(id, {{id, "A"}, {"6BA7B8109DAD11D180B400C04FD430C8", "B"}}),
            std::nullopt);  // ambiguous
  EXPECT_EQ(display_name::display_name_for_platform_id(id, {{id, " \t"}, {id, " Later "}}), "Later");
  EXPECT_EQ(display_name::display_name_for_platform_id("not-a-uuid", {{"not-a-uuid", "A"}}), std::nullopt);

  fake::FakeCentralFactory off(platform::ble::kStatePoweredOff);
  KeyboardPlatform powered_off{.centrals = &off, .clock = &clock};
  auto lookup = display_name::display_names_for_identifiers(powered_off, {id});
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), "CoreBluetooth display-name lookup is unavailable: CBManagerState(4)");
  EXPECT_THAT(display_name::resolve_blocking(powered_off, queries), ::testing::IsEmpty());
}

TEST(DisplayNames, GivesUpAfterTwoSecondsWithoutState) {
  base::rt::ManualClock clock;
  fake::FakeCentralFactory silent;
  silent.stay_silent(true);
  KeyboardPlatform p{.centrals = &silent, .clock = &clock};
  std::optional<base::Result<std::vector<display_name::PlatformDisplayName>>> result;
  std::thread worker([&] { result = display_name::display_names_for_identifiers(p, {kKeyboardId}); });
  for (int i = 0; i < 5000 && clock.parked() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(2s);
  worker.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "CoreBluetooth display-name lookup did not become ready: deadline has elapsed");
}

}  // namespace
}  // namespace murmex_keyboard::driver

namespace murmex_keyboard::android_tv_remote {
namespace {

using ::testing::ElementsAre;

// The ATVV delegate on a connected remote: services, characteristics, notifications.
TEST(AtvvDelegate, SwitchesTheVoiceNotificationsOn) {
  const auto characteristic = [](const char* prefix) {
    return platform::ble::GattCharacteristic{.uuid = std::string(prefix) + "-5A21-4F05-BC7D-AF01F617B664",
                                             .properties = platform::ble::kPropertyNotify, .is_notifying = false};
  };
  const auto run = [&](std::vector<platform::ble::GattCharacteristic> characteristics) {
    platform::fake::FakeBluetoothLeCentral central("atvv-test");
    central.add_peripheral({.id = "remote",
                            .services = {platform::ble::GattService{.uuid = std::string(kAtvvServiceUuidUpper),
                                                                    .characteristics = std::move(characteristics)}},
                            .connected = true,
                            .name = "Xiaomi RC"});
    auto [tx, rx] = base::rt::unbounded_channel<NativeEvent>();
    auto delegate = std::make_shared<MurmexAtvvPeripheralDelegate>(std::move(tx));
    central.set_delegate(delegate);
    central.set_peripheral_delegate("remote", delegate);
    central.connect("remote");
    central.wait_idle();
    central.discover_services("remote", {std::string(kAtvvServiceUuidUpper)});
    for (int i = 0; i < 4; ++i) central.wait_idle();  // each callback may post the next request
    std::vector<std::string> events;
    while (auto e = rx.try_recv()) {
      std::visit(
          [&](const auto& ev) {
            using E = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<E, Connected>) events.push_back("connected");
            if constexpr (std::is_same_v<E, NotificationState>) events.push_back("notifying " + ev.characteristic.substr(0, 8));
            if constexpr (std::is_same_v<E, Failed>) events.push_back("failed " + ev.message);
          },
          *e);
    }
    return events;
  };
  EXPECT_THAT(run({characteristic("AB5E0002"), characteristic("AB5E0003"), characteristic("AB5E0004")}),
              ElementsAre("connected", "notifying AB5E0003", "notifying AB5E0004"));
  EXPECT_THAT(run({characteristic("AB5E0002"), characteristic("AB5E0003")}),
              ElementsAre("connected", "failed ATVV characteristic AB5E0004 was not found"));
}

}  // namespace
}  // namespace murmex_keyboard::android_tv_remote
