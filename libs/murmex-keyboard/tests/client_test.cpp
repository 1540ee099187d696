#include "murmex_keyboard/qv71640/hid/client.h"

#include <barrier>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "murmex_keyboard/qv71640/audio/error.h"
#include "qv71640_fixture.h"

namespace murmex_keyboard::qv71640::hid {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using testing::EmulatedRequest;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

using ClientTest = murmex_keyboard::testing::Qv71640Fixture;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

EmulatedRequest read_req(std::uint8_t command, std::uint16_t value, std::uint8_t length) {
  return EmulatedRequest{command, value, length, {}};
}

TEST_F(ClientTest, TablesGoInChunksOfFiftySixBytes) {
  auto client = open();
  auto info = client.read_table(0x12, 64);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(*info, bytes_of(keyboard.device_info()));
  EXPECT_THAT(keyboard.requests(), ElementsAre(read_req(0x12, 0, 56), read_req(0x12, 56, 8)));

  keyboard.clear_requests();
  auto block = client.read_function_info_unlocked().value();
  block.set_byte(2, 33);
  ASSERT_TRUE(client.set_function_info_unlocked(block).has_value());
  const auto requests = keyboard.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].command, 0x15);
  EXPECT_EQ(requests[2].value, 0);
  EXPECT_EQ(requests[2].payload.size(), 56u);
  EXPECT_EQ(requests[3].value, 56);
  EXPECT_EQ(requests[3].payload.size(), 8u);
  EXPECT_EQ(keyboard.function_info(), block.bytes());

  EXPECT_EQ(client.read_table(0x12, 0).value(), Bytes{});
}

TEST_F(ClientTest, KeyBindingsAreWrittenThenVerified) {
  auto client = open();
  const std::vector<Qv71640KeyBinding> bindings{{1, 0x10, {0x02, 0x04}}, {2, 0x20, {0xE9, 0x00}}};
  ASSERT_TRUE(client.set_key_bindings(bindings).has_value());
  // Device information (key count), what both keys hold, both writes, both read-backs.
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x12, 0x12, 0x17, 0x17, 0x18, 0x18, 0x17, 0x17));
  EXPECT_EQ(keyboard.requests()[4].value, 3);
  EXPECT_EQ(keyboard.requests()[5].value, 6);
  EXPECT_EQ(keyboard.key_binding(2), (std::array<std::uint8_t, 3>{0x20, 0xE9, 0x00}));

  const auto keymap = client.read_keymap().value();
  ASSERT_EQ(keymap.bindings.size(), 87u);
  EXPECT_EQ(keymap.bindings[1].display(), "kb 0x02 0x04");

  keyboard.clear_requests();
  const std::vector<Qv71640KeyBinding> duplicate{{5, 0x10, {}}, {5, 0x10, {}}};
  EXPECT_EQ(client.set_key_bindings(duplicate).error(), "QV71640 keymap contains duplicate key index: 5");
  const std::vector<Qv71640KeyBinding> beyond{{200, 0x10, {}}};
  EXPECT_EQ(client.set_key_bindings(beyond).error(), "QV71640 key index out of range: 200 >= 87");
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x12, 0x12, 0x12, 0x12));  // nothing written

  keyboard.ignore_key_writes(true);
  const std::vector<Qv71640KeyBinding> lost{{0, 0x10, {0x00, 0x05}}};
  EXPECT_EQ(client.set_key_bindings(lost).error(),
            "QV71640 keymap stage=verify_mismatch key=0 address=0: expected 10 00 05, read 10 00 04; the previous "
            "bindings were restored");
}

// A write failing at any key, or in the verification, puts back what every key held.
TEST_F(ClientTest, AFailedKeyWriteRestoresThePreviousBindings) {
  auto client = open();
  std::vector<Qv71640KeyBinding> all;
  for (std::size_t k = 0; k < 5; ++k) all.push_back({k, 0x10, {0x00, static_cast<std::uint8_t>(0x20 + k)}});
  std::vector<std::array<std::uint8_t, 3>> before;
  for (std::size_t k = 0; k < 5; ++k) before.push_back(keyboard.key_binding(k));
  const auto holds_before = [&] {
    for (std::size_t k = 0; k < 5; ++k) {
      if (keyboard.key_binding(k) != before[k]) return false;
    }
    return true;
  };
  struct Case {
    std::uint8_t command;
    std::size_t key;
  };
  std::vector<Case> cases;
  for (std::size_t k = 0; k < 5; ++k) cases.push_back({0x18, k});  // the write of key k refused
  for (std::size_t k = 0; k < 5; ++k) cases.push_back({0x17, k});  // the read-back of key k refused
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "command " << int(c.command) << " key " << c.key);
    // A key is read before it is written; the refused read of key k is its verification.
    keyboard.fail_status(c.command, static_cast<std::uint16_t>(3 * c.key), c.command == 0x17 ? 1 : 0);
    auto status = client.set_key_bindings(all);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), ::testing::EndsWith("; the previous bindings were restored"));
    EXPECT_TRUE(holds_before());
  }

  // The restore refused as well: the answer says so.
  keyboard.fail_status(0x18, 6);
  keyboard.fail_status(0x18, 0, 1);
  auto lost = client.set_key_bindings(all);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error(), ::testing::EndsWith(
                                "; restoring the previous bindings failed: QV71640 keymap stage=write key=0 address=0 "
                                "command=0x18 failed: response_result=0x0f"));
}

TEST_F(ClientTest, CustomLightingKeepsTheMetadataByteAndVerifiesEachEntry) {
  keyboard.set_custom_lighting(4, {0x07, 1, 1, 1});
  auto client = open();
  const std::vector<driver::KeyboardRgbWrite> colour{{4, 0x10, 0x20, 0x30}};
  ASSERT_TRUE(client.set_keys_rgb(colour).has_value());
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x12, 0x12, 0x19, 0x1a, 0x19));
  EXPECT_EQ(keyboard.custom_lighting(4), (std::array<std::uint8_t, 4>{0x07, 0x10, 0x20, 0x30}));
  EXPECT_EQ(client.key_rgb(4).value(), (driver::KeyboardRgb{0x10, 0x20, 0x30}));

  const std::vector<Qv71640CustomLightingWrite> flash{{4, 0x01, 9, 9, 9}};
  keyboard.clear_requests();
  ASSERT_TRUE(client.set_keys_custom_lighting(flash).has_value());
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x12, 0x12, 0x1a, 0x19));
  EXPECT_EQ(keyboard.custom_lighting(4)[0], 0x01);

  keyboard.clear_requests();
  EXPECT_TRUE(client.set_keys_rgb({}).has_value());
  EXPECT_TRUE(client.set_key_bindings({}).has_value());
  EXPECT_TRUE(client.set_keys_custom_lighting({}).has_value());
  EXPECT_TRUE(keyboard.requests().empty());
}

TEST(ClientKeyLimits, CustomLightingStopsAtNinetySixKeys) {
  base::rt::ManualClock clock;
  platform::fake::FakeHidHost host;
  testing::Qv71640Emulator keyboard(clock, 128);
  keyboard.attach(host);
  keyboard.set_custom_lighting(95, {0, 0xAA, 0xBB, 0xCC});
  auto client = Qv71640HidClient::open_path(host, clock, testing::Qv71640Emulator::kDefaultPath).value();
  const std::vector<driver::KeyboardRgbWrite> beyond{{96, 1, 2, 3}};
  EXPECT_EQ(client.set_keys_rgb(beyond).error(), "QV71640 key index out of range: 96 >= 96");
  EXPECT_EQ(client.key_rgb(95).value(), (driver::KeyboardRgb{0xAA, 0xBB, 0xCC}));
}

TEST_F(ClientTest, BatteryAndStatusFailures) {
  keyboard.set_battery({0x64});
  auto client = open();
  const auto battery = client.read_battery_status().value();
  EXPECT_EQ(battery.percent, 100);
  EXPECT_FALSE(battery.charging.has_value());

  keyboard.fail_status(0x1f);
  EXPECT_EQ(client.read_battery_status().error(), "QV71640 command 0x1f failed: response_result=0x0f");
  keyboard.fail_status(0x1e);
  EXPECT_EQ(client.disable_sync_lighting().error(), "QV71640 command 0x1e failed: response_result=0x0f");
  EXPECT_TRUE(client.disable_sync_lighting().has_value());
  keyboard.fail_status(0x12, 56);
  EXPECT_EQ(client.read_table(0x12, 64).error(), "QV71640 command 0x12 failed at address 56: response_result=0x0f");
  keyboard.reply_length_57(0x1f);
  EXPECT_EQ(client.read_battery_status().error(), "QV71640 command response length is too large: 57 > 56");
  keyboard.reply_63_bytes(0x1f);
  EXPECT_EQ(client.read_battery_status().error(), "QV71640 command report is too short: 63 < 64");
  // The reply's checksum field is never checked (the emulator sends a wrong one).
  EXPECT_EQ(client.read_battery_status().value().percent, 100);
}

TEST_F(ClientTest, StaleUnrelatedAndLateRepliesAreSkipped) {
  auto client = open();
  keyboard.unrelated_before_reply(0x1f, 3);
  ASSERT_TRUE(client.read_battery_status().has_value());
  EXPECT_TRUE(logged(Level::debug, "QV71640 command 0x1f ignored 3 unrelated HID input report(s) before its response"));

  logs.clear();
  keyboard.queue_stale_reports(70);
  ASSERT_TRUE(client.read_battery_status().has_value());
  EXPECT_TRUE(logged(Level::warn, "QV71640 AP transaction discarded at least 64 stale input reports before sending"));
  EXPECT_TRUE(logged(Level::debug, "QV71640 command 0x1f ignored 6 unrelated HID input report(s) before its response"));

  logs.clear();
  keyboard.queue_stale_reports(2);
  keyboard.late_reply_with_other_value(0x12);
  const auto info = client.read_table(0x12, 64).value();
  EXPECT_EQ(info, bytes_of(keyboard.device_info()));
  EXPECT_TRUE(logged(Level::debug, "QV71640 AP transaction discarded 2 stale input report(s) before sending"));
}

TEST_F(ClientTest, SilenceTimesOutWithoutResendingAndTheLateReplyIsDrainedNextTime) {
  auto client = open();
  keyboard.hold_reply(0x1f);
  auto timed_out = on_clock([&] { return client.read_battery_status(); });
  EXPECT_EQ(timed_out.error(), "timeout waiting for QV71640 command 0x1f response after 2000ms");
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x1f));

  keyboard.deliver_held_replies();
  keyboard.set_battery({0x20});
  EXPECT_EQ(client.read_battery_status().value().percent, 0x20);
  EXPECT_TRUE(logged(Level::debug, "discarded 1 stale input report(s) before sending"));

  keyboard.silence(0x46);
  auto silent = on_clock([&] { return client.stop_microphone(); });
  EXPECT_EQ(silent.error(), "timeout waiting for QV71640 command 0x46 response after 2000ms");

  const auto past = client.call_unlocked_before_with_timing(clock.now(), Qv71640CommandPacket::read_request(0x1f, 0, 2));
  EXPECT_EQ(past.error(), "timeout before sending QV71640 command 0x1f");
}

TEST_F(ClientTest, DisconnectedKeyboardFailsWithTheLibrarysText) {
  auto client = open();
  keyboard.disconnect();
  EXPECT_EQ(client.read_battery_status().error(), "drain stale QV71640 input report: device disconnected");
  keyboard.endpoint()->fail_reads(std::nullopt);
  EXPECT_EQ(client.read_battery_status().error(), "write QV71640 command 0x1f: device disconnected");
}

TEST_F(ClientTest, BrightnessOnlyUpdateAtEffectEighteenReportsTheCustomEffectItWrote) {
  keyboard.set_function_info_byte(1, 18);
  auto client = open();
  auto written = client.update_main_lighting({.brightness = 40});
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->effect(), 17);
  EXPECT_EQ(written->byte(2), 40);
  EXPECT_EQ(keyboard.function_info(), written->bytes());
  EXPECT_TRUE(logged(Level::warn, "QV71640 FunctionInfo write normalized forbidden main lighting effect 18 to custom 17"));

  keyboard.clear_requests();
  EXPECT_EQ(client.update_main_lighting({.effect = 18}).error(),
            "QV71640 main lighting effect 18 is read-only and cannot be written");
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x14, 0x14));  // read, nothing written
}

TEST_F(ClientTest, HostMicrophoneControlWritesOnlyWhenTheModeDiffers) {
  keyboard.set_function_info_byte(1, 18);
  auto client = open();
  auto changed = client.ensure_host_microphone_control().value();
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.block.microphone_mode(), 2);
  EXPECT_EQ(changed.block.effect(), 17);  // an off keyboard cannot be written back as off
  EXPECT_EQ(keyboard.function_info(), changed.block.bytes());
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x14, 0x14, 0x15, 0x15, 0x14, 0x14));

  keyboard.clear_requests();
  auto unchanged = client.ensure_host_microphone_control().value();
  EXPECT_FALSE(unchanged.changed);
  EXPECT_EQ(unchanged.block.bytes(), keyboard.function_info());
  EXPECT_THAT(keyboard.commands(), ElementsAre(0x14, 0x14));
}

TEST_F(ClientTest, NothingIsSentWhileAFirmwareUpdateHoldsTheDeviceLock) {
  auto client = open();
  std::unique_lock update(device_operation_lock());
  const std::string busy = "QV71640 firmware update is in progress";
  EXPECT_EQ(client.read_battery_status().error(), busy);
  EXPECT_EQ(client.read_table(0x12, 64).error(), busy);
  EXPECT_EQ(client.update_main_lighting({.brightness = 1}).error(), busy);
  EXPECT_EQ(client.ensure_host_microphone_control().error(), busy);
  EXPECT_EQ(client.start_microphone_with_timing().error(), busy);
  EXPECT_EQ(client.stop_microphone().error(), busy);
  EXPECT_EQ(client.read_microphone_status().error(), busy);
  EXPECT_EQ(client.stop_microphone_for_recovery(500ms).error(), busy);
  const std::vector<driver::KeyboardRgbWrite> colour{{1, 1, 1, 1}};
  EXPECT_EQ(client.set_keys_rgb(colour).error(), busy);
  EXPECT_EQ(client.disable_sync_lighting().error(), busy);
  EXPECT_TRUE(keyboard.requests().empty());
  // Listing and opening still work.
  EXPECT_EQ(list_qv71640_hid_candidates(host).value().size(), 1u);
  EXPECT_TRUE(Qv71640HidClient::open_path(host, clock, testing::Qv71640Emulator::kDefaultPath).has_value());
}

TEST_F(ClientTest, TwoClientsOfOnePathKeepBothChangesWithoutInterleaving) {
  for (int round = 0; round < 20; ++round) {
    keyboard.set_function_info_byte(2, 50);
    keyboard.set_function_info_byte(31, 1);
    keyboard.clear_requests();
    auto lighting = open();
    auto microphone = open();
    ASSERT_EQ(lighting.path_locks(), microphone.path_locks());
    std::barrier start(2);
    base::Result<Qv71640FunctionInfo> lit = base::fail("not run");
    base::Result<HostMicrophoneControl> mic = base::fail("not run");
    std::thread a([&] {
      start.arrive_and_wait();
      lit = lighting.update_main_lighting({.brightness = 77});
    });
    std::thread b([&] {
      start.arrive_and_wait();
      mic = microphone.ensure_host_microphone_control();
    });
    a.join();
    b.join();
    ASSERT_TRUE(lit.has_value()) << lit.error();
    ASSERT_TRUE(mic.has_value()) << mic.error();
    EXPECT_EQ(keyboard.function_info()[2], 77);
    EXPECT_EQ(keyboard.function_info()[31], 2);
    const std::vector<std::uint8_t> lighting_run{0x14, 0x14, 0x15, 0x15};
    const std::vector<std::uint8_t> microphone_run{0x14, 0x14, 0x15, 0x15, 0x14, 0x14};
    std::vector<std::uint8_t> one = lighting_run, other = microphone_run;
    one.insert(one.end(), microphone_run.begin(), microphone_run.end());
    other.insert(other.end(), lighting_run.begin(), lighting_run.end());
    const auto seen = keyboard.commands();
    EXPECT_TRUE(seen == one || seen == other) << "round " << round;
  }
}

TEST_F(ClientTest, PathLocksLiveAsLongAsAClientAndArePrunedAfterwards) {
  std::weak_ptr<Qv71640HidPathLocks> first;
  {
    auto client = open();
    first = client.path_locks();
    EXPECT_EQ(locks_for_hid_path(testing::Qv71640Emulator::kDefaultPath), client.path_locks());
  }
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(locks_for_hid_path(""), locks_for_hid_path(""));
}

TEST_F(ClientTest, ListingAndOpeningErrors) {
  platform::HidDeviceInfo keyboard_report;
  keyboard_report.path = "/dev/hidraw-qv71640-keys";
  keyboard_report.vendor_id = 0x28E9;
  keyboard_report.product_id = 0x3297;
  keyboard_report.usage_page = 0x0001;
  keyboard_report.usage = 0x0006;
  keyboard_report.bus_type = platform::HidBusType::Usb;
  host.add_device(keyboard_report, keyboard.endpoint());
  platform::HidDeviceInfo i2c = keyboard_report;
  i2c.path = "/dev/hidraw-i2c";
  i2c.usage_page = 0xFF00;
  i2c.usage = 0x0001;
  i2c.bus_type = platform::HidBusType::I2c;
  host.add_device(i2c, keyboard.endpoint());

  const auto listed = list_qv71640_hid_candidates(host).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].transport, "usb");
  EXPECT_EQ(listed[0].path, testing::Qv71640Emulator::kDefaultPath);
  EXPECT_EQ(listed[0].interface_number, 2);

  // open_usb selects on any bus: the I2C collection makes two.
  EXPECT_EQ(Qv71640HidClient::open_usb(host, clock, 0x28E9, 0x3297).error(),
            "multiple QV71640 HID command interfaces found for 28e9:3297; run qv71640-scan and use --path");
  EXPECT_EQ(Qv71640HidClient::open_usb(host, clock, 0x28E9, 0x3000).error(),
            "no QV71640 HID command interface found for 28e9:3000; run qv71640-scan and use --path");
  host.remove_device("/dev/hidraw-i2c");
  EXPECT_TRUE(Qv71640HidClient::open_usb(host, clock, 0x28E9, 0x3297).has_value());

  EXPECT_EQ(Qv71640HidClient::open_path(host, clock, "/dev/hidraw9").error(),
            "open QV71640 HID path: Failed to open a device with path '/dev/hidraw9': No such file or directory");
  EXPECT_EQ(Qv71640HidClient::open_path(host, clock, std::string_view("/dev/a\0b", 8)).error(),
            "HID path contains NUL byte");
  host.fail_opens("(iokit/common) privilege violation");
  EXPECT_EQ(Qv71640HidClient::open_path(host, clock, testing::Qv71640Emulator::kDefaultPath).error(),
            "open QV71640 HID path: (iokit/common) privilege violation. macOS reports this HID device as "
            "TCC-protected; grant the CLI host Input Monitoring permission, or use an environment where the QV71640 "
            "command HID interface is not opened by the system keyboard driver.");
  host.fail_opens("Failed to open a device with path '/dev/hidraw3': Permission denied");
  const auto denied = Qv71640HidClient::open_path(host, clock, testing::Qv71640Emulator::kDefaultPath).error();
  EXPECT_EQ(denied,
            "open QV71640 HID path: Failed to open a device with path '/dev/hidraw3': Permission denied. Linux lets "
            "only the desktop seat's user and the plugdev group open this HID device once Murmex's udev rules "
            "(tools/udev/70-murmex-keyboards.rules) are installed; install them as the README says, or join the "
            "plugdev group, then replug the keyboard.");
  EXPECT_FALSE(audio::is_transient_connection_diagnostic(denied));
  host.fail_contexts("hid_init failed");
  EXPECT_EQ(list_qv71640_hid_candidates(host).error(), "open HID API: hid_init failed");
  EXPECT_EQ(Qv71640HidClient::open_path(host, clock, "/dev/x").error(), "open HID API: hid_init failed");
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::hid
