// Main-thread HID work, device candidates, discovery through the command table over the
// emulated keyboards, and the keyboard-audio routing it commits.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <gmock/gmock.h>

#include <future>

#include "devices_fixture.h"
#include "app_lib/startup_service.h"
#include "platform/fake/main_thread.h"

namespace app_lib::murmex_devices::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ---- main-thread HID work ----

struct MainThreadCase : ::testing::Test {
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 1, .clock = clock}};
  app_lib::testing::TempHome home;
  AppHandle with(std::shared_ptr<platform::MainThread> main) {
    return AppHandle(AppParts{.paths = home.paths(), .paths_error = {},
                              .windows = std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>()),
                              .runtime = &rt,
                              .main_thread = std::move(main)});
  }
};

TEST_F(MainThreadCase, RunsInlineOnTheMainThreadAndHandsErrorsBackUnchanged) {
  auto fake = std::make_shared<platform::fake::FakeMainThread>();
  auto app = with(fake);
  auto inline_run = run_murmex_hid_on_main_thread(app, "Label", [] { return base::Result<int>(7); });
  EXPECT_EQ(inline_run, 7);
  EXPECT_EQ(fake->posted(), 0u);

  platform::fake::MainLoopThread loop;
  auto looped = with(loop.loop());
  auto failed = std::async(std::launch::async, [&] {
    return run_murmex_hid_on_main_thread(looped, "Label",
                                         [] { return base::Result<int>(std::unexpected(std::string("job failed"))); });
  }).get();
  EXPECT_EQ(failed.error(), "job failed");
}

TEST_F(MainThreadCase, ReportsAStoppedLoopAndWithdrawsWorkNotBegunWithinTheBound) {
  auto stopped = std::make_shared<platform::fake::FakeMainThread>();
  stopped->quit();
  auto app = with(stopped);
  auto refused = std::async(std::launch::async, [&] {
    return run_murmex_hid_on_main_thread(app, "Discover Murmex HID devices", [] { return base::Result<int>(1); });
  }).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Discover Murmex HID devices main-thread dispatch failed: ", 0), 0u);

  // The main thread never takes the job: once the clock passes the 5 s bound it is withdrawn.
  auto idle = std::make_shared<platform::fake::FakeMainThread>();
  auto busy = with(idle);
  std::atomic<bool> ran{false};
  auto waiting = std::async(std::launch::async, [&] {
    return run_murmex_hid_on_main_thread(busy, "Find Murmex HID device", [&] {
      ran = true;
      return base::Result<int>(1);
    });
  });
  idle->wait_for_queued(1);
  clock->advance(5s);
  auto timed_out = waiting.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Find Murmex HID device main-thread result failed: timed out");
  EXPECT_EQ(idle->run_pending(), 1u);
  EXPECT_FALSE(ran) << "withdrawn work never runs";
}

// ---- candidates ----

kb::KeyboardCandidate scanned(kb::KeyboardProtocol protocol, std::string transport, std::uint16_t vid,
                              std::uint16_t pid) {
  kb::KeyboardCandidate c;
  c.protocol = protocol;
  c.transport = std::move(transport);
  c.vendor_id = vid;
  c.product_id = pid;
  c.path = " /dev/hidraw5 ";
  return c;
}

TEST(DeviceCandidate, IdentitiesNamesAndUsages) {
  using P = kb::KeyboardProtocol;
  struct Case {
    const char* name;
    kb::KeyboardCandidate in;
    std::optional<std::string> device_id;
  };
  auto with = [](kb::KeyboardCandidate c, auto&& change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"bluetooth without identity is skipped", scanned(P::Qv71640, "bluetooth", 0x28E9, 0x3000), std::nullopt},
      {"usb without identity is the singleton", scanned(P::Qv71640, "usb", 0x28E9, 0x3297), "28e9:3297:usb:singleton"},
      {"braced upper-case uuid",
       with(scanned(P::Qv71640, "bluetooth", 0x28E9, 0x3000),
            [](auto& c) { c.platform_id = " {5E1F6A2C-9B7D-4C3E-8F10-2A4B6C8D0E12} "; }),
       "28e9:3000:bluetooth:physical:5e1f6a2c-9b7d-4c3e-8f10-2a4b6c8d0e12"},
      {"braces only fall back to the serial",
       with(scanned(P::Zmk, "bluetooth", 0x1D50, 0x615E),
            [](auto& c) {
              c.platform_id = "{}";
              c.serial_number = " S1 ";
            }),
       "1d50:615e:bluetooth:serial:S1"},
      {"a physical id that is no uuid stays as it is",
       with(scanned(P::AndroidTv, "bluetooth", 0x2717, 0x32B8), [](auto& c) { c.platform_id = "Remote-7"; }),
       "2717:32b8:bluetooth:physical:Remote-7"},
      {"odd transport", with(scanned(P::Zmk, "i2c", 0x1D50, 0x615E), [](auto& c) { c.serial_number = "x"; }),
       "1d50:615e:unknown:serial:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = candidate_from_keyboard_candidate(c.in);
    ASSERT_EQ(out.has_value(), c.device_id.has_value());
    if (out) {
      EXPECT_EQ(out->device_id, *c.device_id);
    }
  }
  auto braced = *candidate_from_keyboard_candidate(cases[2].in);
  EXPECT_EQ(braced.physical_device_id, "{5E1F6A2C-9B7D-4C3E-8F10-2A4B6C8D0E12}");
  EXPECT_EQ(braced.runtime_handle, "/dev/hidraw5");
  EXPECT_EQ(candidate_from_keyboard_candidate(cases[3].in)->physical_device_id, "{}");

  // ZMK is configurable over exactly "usb".
  auto zmk = scanned(P::Zmk, "USB", 0x1D50, 0x615E);
  zmk.serial_number = "s";
  EXPECT_FALSE(candidate_from_keyboard_candidate(zmk)->configurable);
  zmk.transport = "usb";
  EXPECT_TRUE(candidate_from_keyboard_candidate(zmk)->configurable);

  struct Name {
    std::optional<std::string> display, manufacturer, product;
    const char* want;
  };
  for (const Name& n : {Name{"  Keys ", "Maker", "P", "Keys"}, Name{std::nullopt, " MANUFACTURER ", "Pad", "Pad"},
                        Name{std::nullopt, "Maker", " Pad ", "Maker Pad"}, Name{" ", std::nullopt, " ", "Murmex-ZMK"}}) {
    SCOPED_TRACE(n.want);
    zmk.display_name = n.display;
    zmk.manufacturer = n.manufacturer;
    zmk.product = n.product;
    EXPECT_EQ(candidate_from_keyboard_candidate(zmk)->display_name, n.want);
  }

  EXPECT_EQ(first_usage({"ff55:0202", "x"}), (std::pair<std::uint16_t, std::uint16_t>{0xFF55, 0x0202}));
  EXPECT_EQ(first_usage({"+c:+1"}), (std::pair<std::uint16_t, std::uint16_t>{0x000C, 0x0001}));
  EXPECT_EQ(first_usage({"ff550202", "0001:0006"}), std::nullopt);
  EXPECT_EQ(first_usage({"10000:1"}), std::nullopt);
  EXPECT_EQ(first_usage({}), std::nullopt);
}

TEST(DeviceCandidate, ProjectionSortsDedupesAndWritesEveryKey) {
  auto usb_a = scanned(kb::KeyboardProtocol::Qv71640, "usb", 0x28E9, 0x3297);
  usb_a.usages = {"ff55:0202"};
  auto usb_b = usb_a;
  usb_b.usages = {"0001:0006"};
  auto zmk = scanned(kb::KeyboardProtocol::Zmk, "usb", 0x1D50, 0x615E);
  const auto out = project_murmex_device_candidates({usb_a, zmk, usb_b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].device_id, "1d50:615e:usb:singleton");
  EXPECT_EQ(out[1].usage_page, 0xFF55) << "the first scanned of equal ids survives";
  EXPECT_EQ(base::json::encode(out[1]),
            R"({"deviceId":"28e9:3297:usb:singleton","product":"Murmex","modelId":"QV71640-Veltrane",)"
            R"("protocol":"qv71640","displayName":"QV71640-Veltrane","serialNumber":null,"physicalDeviceId":null,)"
            R"("vendorId":10473,"productId":12951,"usagePage":65365,"usage":514,"transport":"usb",)"
            R"("configurable":true,"keyCount":82,"supportsPerKeyLighting":true,"capabilities":{"inputMonitoring":false,)"
            R"("keymap":false,"lighting":false,"battery":false,"microphone":false},)"
            R"("microphone":{"support":false,"uuid":null,"serviceUuid":null}})");
  EXPECT_EQ(keyboard_target_label(kb::UsbTarget{0x1D50, 0x615E}), "usb:1d50:615e");
  EXPECT_EQ(keyboard_target_label(kb::HidPathTarget{"/dev/x"}), "hid-path:/dev/x");
  EXPECT_EQ(keyboard_target_label(kb::SerialPortTarget{"/dev/ttyACM0"}), "serial:/dev/ttyACM0");
  EXPECT_EQ(keyboard_target_label(kb::AutoTarget{}), "auto");
}

// ---- routing rules ----

MurmexDeviceCandidate microphone_keyboard(std::string id, std::string uuid) {
  MurmexDeviceCandidate c;
  c.device_id = std::move(id);
  c.protocol = MurmexKeyboardProtocolId::Qv71640;
  c.transport = MurmexTransport::Bluetooth;
  c.vendor_id = 0x28E9;
  c.product_id = 0x3000;
  c.display_name = "Keys";
  c.physical_device_id = uuid;
  c.microphone = {true, " " + uuid + " ", " FFF0 "};
  c.runtime_handle = "DevSrvsID:1";
  return c;
}

TEST(KeyboardAudioRouting, OneVerifiedConsistentMicrophoneIsForced) {
  const auto keys = microphone_keyboard("kb", "AA-1");
  EXPECT_EQ(forced_keyboard_audio_input({keys}), (ForcedKeyboardAudioInput{"kb", "Keys", "AA-1", "FFF0"}));
  auto target = audio_target_from_devices({keys});
  ASSERT_TRUE(target && *target) << (target ? "none" : target.error());
  EXPECT_EQ(**target, (KeyboardAudioTarget{"kb", "DevSrvsID:1", "AA-1", "FFF0"}));

  auto other_service = keys;
  other_service.microphone.service_uuid = "fff1";
  EXPECT_EQ(forced_keyboard_audio_input({other_service}), std::nullopt);
  auto long_service = keys;
  long_service.microphone.service_uuid = "0000FFF0-0000-1000-8000-00805F9B34FB";
  EXPECT_TRUE(forced_keyboard_audio_input({long_service}));

  EXPECT_EQ(forced_keyboard_audio_input({keys, microphone_keyboard("kb2", "BB")}), std::nullopt);
  EXPECT_EQ(audio_target_from_devices({keys, microphone_keyboard("kb2", "BB")}).error(),
            "multiple verified QV71640 microphones cannot share one audio subscription");

  auto mismatch = keys;
  mismatch.physical_device_id = "CC";
  EXPECT_EQ(forced_keyboard_audio_input({mismatch}), std::nullopt);
  EXPECT_EQ(audio_target_from_devices({mismatch}).error(),
            "resolved keyboard audio target does not match verified BLE identity: device_id=kb physical_device_id=CC "
            "discovered_peripheral_uuid= AA-1  requested_peripheral_uuid=AA-1");

  auto usb = keys;
  usb.transport = MurmexTransport::Usb;
  auto none = audio_target_from_devices({usb});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(forced_keyboard_audio_input({usb}), std::nullopt);

  auto no_handle = keys;
  no_handle.runtime_handle.reset();
  EXPECT_EQ(audio_target_from_devices({no_handle}).error(),
            "resolved keyboard audio target has no current runtime HID endpoint: device_id=kb");

  auto verified = keys;
  EXPECT_FALSE(recover_qv71640_microphone_from_target(verified, {"kb", "p", "X", "Y"}, true));
  EXPECT_EQ(verified, keys) << "a verified microphone is left alone";
  auto lost = keys;
  lost.microphone = {};
  lost.capabilities.microphone = false;
  EXPECT_TRUE(recover_qv71640_microphone_from_target(lost, {"kb", "p", "X", "Y"}, false));
  EXPECT_EQ(lost.microphone, (MurmexKeyboardMicrophoneCapability{true, "X", "Y"}));
  EXPECT_TRUE(lost.capabilities.microphone);
}

// ---- discovery over the emulators ----

TEST_F(DevicesTest, DiscoveryListsTheDevicesForcesTheBluetoothMicrophoneAndLiftsItWhenItGoes) {
  keyboards.plug_usb_qv71640();
  keyboards.plug_remote();
  keyboards.plug_bluetooth_qv71640();
  keyboards.plug_zmk();

  auto listed = invoke("discover_murmex_devices");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& d : *listed) ids.push_back(d["deviceId"].get<std::string>());
  EXPECT_THAT(ids, ElementsAre(EmulatedKeyboards::kZmkDeviceId, EmulatedKeyboards::kRemoteDeviceId,
                               EmulatedKeyboards::kBluetoothDeviceId, EmulatedKeyboards::kUsbDeviceId));
  const auto& bluetooth = (*listed)[2];
  EXPECT_EQ(bluetooth["displayName"], "Veltrane Keys");
  EXPECT_EQ(bluetooth["microphone"]["support"], true);
  EXPECT_EQ((*listed)[3]["microphone"]["support"], false);
  EXPECT_EQ((*listed)[1]["modelId"], "Xiaomi-Bluetooth-Remote-2-Pro");

  settle();  // the deferred routing prepared the microphone in the background
  const app_settings::KeyboardAudioInput forced{EmulatedKeyboards::kBluetoothDeviceId, "Veltrane Keys",
                                                keyboards.microphone.peripheral_id(),
                                                "0000fff0-0000-1000-8000-00805f9b34fb"};
  EXPECT_EQ(app_settings::get_preferred_audio_input(app), app_settings::PreferredAudioInput(forced));
  EXPECT_TRUE(app_settings::keyboard_audio_routing_initialized(app));
  ASSERT_EQ(emitted(app_settings::kPreferredAudioInputChangedEvent).size(), 1u);
  auto target = prepared();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->device_id, EmulatedKeyboards::kBluetoothDeviceId);
  EXPECT_EQ(target->hid_path, EmulatedKeyboards::kBluetoothPath);

  // Again: the same forced input, no new event, the healthy subscription kept.
  ASSERT_TRUE(invoke("discover_murmex_devices"));
  settle();
  EXPECT_EQ(emitted(app_settings::kPreferredAudioInputChangedEvent).size(), 1u);
  EXPECT_EQ(prepared(), target);

  keyboards.unplug_bluetooth_qv71640();
  auto after = invoke("discover_murmex_devices");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 3u);
  settle();
  EXPECT_EQ(app_settings::get_preferred_audio_input(app), app_settings::PreferredAudioInput{});
  EXPECT_EQ(emitted(app_settings::kPreferredAudioInputChangedEvent).size(), 2u);
  EXPECT_EQ(prepared(), std::nullopt) << "torn down";
}

TEST_F(DevicesTest, InlineDiscoveryRoutesBeforeItReturnsAndConnectionPrepareSkipsAPreparedKeyboard) {
  keyboards.plug_bluetooth_qv71640();
  ASSERT_TRUE(rt.block_on(keyboard_state().devices->initialize_keyboard_audio_routing_for_voice()));
  EXPECT_TRUE(prepared());
  EXPECT_EQ(logged("[VoiceInput] Keyboard audio routing initialized devices=1"), 1u);

  const auto contexts = keyboards.host.contexts_created();
  auto skipped = rt.block_on(discover_murmex_devices_safe(app, KeyboardAudioRoutingMode::ConnectionPrepare));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(keyboards.host.contexts_created(), contexts) << "no scan";

  // The voice path's repairs: a healthy subscription is not released; resynchronising
  // keeps it.
  const ka::KeyboardAudioIdentity identity{EmulatedKeyboards::kBluetoothDeviceId,
                                           keyboards.microphone.peripheral_id(), "0000FFF0-0000-1000-8000-00805F9B34FB"};
  EXPECT_TRUE(rt.block_on(keyboard_state().devices->keyboard_audio_subscription_ready(identity)));
  EXPECT_EQ(rt.block_on(keyboard_state().devices->release_unhealthy_input(identity)), false);
  ASSERT_TRUE(rt.block_on(keyboard_state().devices->resynchronize_keyboard_audio_routing_for_voice()));
  EXPECT_TRUE(prepared());
  EXPECT_FALSE(rt.block_on(has_active_input(app)));
}

TEST_F(DevicesTest, ScanFailureEndsTheRunAndTheDiscoveryLockOrdersRuns) {
  keyboards.host.fail_contexts("permission denied");
  auto failed = invoke("discover_murmex_devices");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "open HID API: permission denied");
  EXPECT_EQ(logged("[MurmexKeyboard] HID discovery scan failed: open HID API: permission denied"), 1u);
  keyboards.host.fail_contexts(std::nullopt);

  // A run waits for the discovery lock before it scans: while a holder keeps it, nothing
  // is enumerated; the enumeration lock is taken only inside the scan, after it.
  auto held = keyboard_state().discovery_lock->blocking_lock();
  const auto contexts = keyboards.host.contexts_created();
  auto run = rt.spawn(discover_murmex_devices_safe(app, KeyboardAudioRoutingMode::Inline));
  std::this_thread::sleep_for(50ms);  // a real-time pause for the run to reach the lock, not a time rule
  EXPECT_FALSE(run.is_finished());
  EXPECT_EQ(keyboards.host.contexts_created(), contexts);
  EXPECT_TRUE(murmex_hid_enumeration_lock().try_lock()) << "not held while waiting for the discovery lock";
  murmex_hid_enumeration_lock().unlock();
  held.unlock();
  auto done = run.blocking_join();
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE((*done)->empty());
  EXPECT_EQ(app_settings::get_preferred_audio_input(app), app_settings::PreferredAudioInput{});
}

// The start-up entry follows the central: the Linux cause of each state, ready only when
// powered on.
TEST_F(DevicesTest, TheBluetoothEntryNamesTheLinuxCauseOfEachState) {
  namespace ss = startup_service;
  (void)app.manage(std::make_shared<ss::StartupServiceRegistry>());
  keyboards.central.set_state(platform::ble::kStateUnsupported);
  keyboards.central.wait_idle();
  bluetooth_entry::spawn(app);
  const auto entry_reads = [&](ss::StartupServiceStatus status, std::string_view cause) {
    for (int i = 0; i < 500; ++i) {
      auto entry = app.state<ss::StartupServiceRegistry>().get("bluetooth_le");
      if (entry && entry->status == status && entry->message == cause) return true;
      std::this_thread::sleep_for(10ms);  // polling a background task, not a time rule
    }
    return false;
  };
  EXPECT_TRUE(entry_reads(ss::StartupServiceStatus::failed,
                          "no Bluetooth LE: BlueZ (bluetoothd) is not running on the system bus, or no Bluetooth "
                          "adapter is present"));
  keyboards.central.set_state(platform::ble::kStatePoweredOff);
  EXPECT_TRUE(entry_reads(ss::StartupServiceStatus::failed,
                          "the Bluetooth adapter is powered off (bluetoothctl power on)"));
  keyboards.central.set_state(platform::ble::kStateUnauthorized);
  EXPECT_TRUE(entry_reads(ss::StartupServiceStatus::failed,
                          "no Bluetooth LE: the system bus denies this user access to BlueZ (org.bluez)"));
  keyboards.central.set_state(platform::ble::kStatePoweredOn);
  EXPECT_TRUE(entry_reads(ss::StartupServiceStatus::ready, "BlueZ answers and the Bluetooth adapter is powered on"));
}

}  // namespace
}  // namespace app_lib::murmex_devices::test
