// Lighting through the command table over the emulated QV71640 (its writes recorded) and
// a ZMK keyboard, the background keyboard choice and its 30-second device list.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "app_lib/murmex_devices/lighting.h"
#include "devices_fixture.h"
#include "murmex_keyboard/qv71640/hid/protocol.h"

namespace app_lib::murmex_devices::test {
namespace {

using base::json::Value;
namespace cmd = murmex_keyboard::qv71640::hid::protocol::cmd;

// A configuration of the QV71640 with the given lighting fields merged in.
Value qv71640_config(std::string_view lighting_json) {
  auto config = Value::parse(R"({"enabled":true,"selectedDeviceId":"28e9:3297:usb:singleton","product":"Murmex",
    "modelId":"QV71640-Veltrane","keyMode":"keymap","keyBindings":[],
    "lighting":{"mode":"static","brightness":80,"staticColor":"#102030",
      "keyColors":[{"keyIndex":0,"staticColor":"#a1b2c3"},{"keyIndex":1,"staticColor":"#00ff00"},
                   {"keyIndex":2,"staticColor":"#0000ff"}]}})");
  const Value extra = Value::parse(lighting_json);
  for (const auto& [k, v] : extra.items()) config["lighting"][k] = v;
  return config;
}

class LightingTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    keyboards.plug_usb_qv71640();
    keyboards.plug_zmk();
  }
  ipc::CommandReply runtime_lighting(const Value& config, std::string_view phase = "null",
                                     std::string_view device = EmulatedKeyboards::kUsbDeviceId) {
    return invoke("apply_murmex_runtime_lighting",
                  fmt::format(R"({{"deviceId":"{}","config":{},"petState":"busy","lightingPhase":{}}})", device,
                              base::json::write(config), phase));
  }
  // The lighting writes the keyboard received in order, one entry per run of packets.
  std::vector<std::uint8_t> lighting_commands() const {
    std::vector<std::uint8_t> out;
    for (auto c : keyboards.usb.commands()) {
      const bool lighting = c == cmd::kDisableSyncLighting || c == cmd::kSetCustomLighting || c == cmd::kSetFunctionInfo;
      if (lighting && (out.empty() || out.back() != c)) out.push_back(c);
    }
    return out;
  }
  std::uint8_t info(std::size_t offset) const { return keyboards.usb.function_info()[offset]; }
};

TEST_F(LightingTest, RuntimeLightingWritesWhatTheConfigurationAsks) {
  const std::uint8_t effect_before = info(1);
  {
    SCOPED_TRACE("mode off: only the sync stop");
    keyboards.usb.clear_requests();
    auto r = runtime_lighting(qv71640_config(R"({"mode":"off"})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["mode"], "off");
    EXPECT_EQ(lighting_commands(), (std::vector<std::uint8_t>{cmd::kDisableSyncLighting}));
    EXPECT_EQ(info(1), effect_before);
  }
  {
    SCOPED_TRACE("native effect 5: no key colours, effect 5, brightness capped");
    keyboards.usb.clear_requests();
    auto r = runtime_lighting(qv71640_config(R"({"effect":5,"brightness":100})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(lighting_commands(), (std::vector<std::uint8_t>{cmd::kSetFunctionInfo}));
    EXPECT_EQ(info(1), 5);
    EXPECT_EQ(info(2), 99);
  }
  {
    SCOPED_TRACE("flash phase with the custom effect: metadata 1, speed 2");
    keyboards.usb.clear_requests();
    auto r = runtime_lighting(qv71640_config(R"({"brightness":100})"), R"("flash")");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(lighting_commands(),
              (std::vector<std::uint8_t>{cmd::kDisableSyncLighting, cmd::kSetCustomLighting, cmd::kSetFunctionInfo}));
    EXPECT_EQ(keyboards.usb.custom_lighting(0), (std::array<std::uint8_t, 4>{1, 0xa1, 0xb2, 0xc3}));
    EXPECT_EQ(keyboards.usb.custom_lighting(1), (std::array<std::uint8_t, 4>{1, 0x00, 0xff, 0x00}));
    EXPECT_EQ(keyboards.usb.custom_lighting(2), (std::array<std::uint8_t, 4>{1, 0x00, 0x00, 0xff}));
    EXPECT_EQ(info(1), 17);
    EXPECT_EQ(info(2), 99);
    EXPECT_EQ(info(3), 2);
    EXPECT_EQ(info(5), 1);
    EXPECT_EQ(info(9), 8);
  }
  {
    SCOPED_TRACE("static without phase: metadata 0; an 82-key keyboard still gets three keys");
    keyboards.usb.set_custom_lighting(3, {7, 7, 7, 7});
    auto r = runtime_lighting(qv71640_config(R"({"mode":"static"})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["keys"].size(), 82u);
    EXPECT_EQ(keyboards.usb.custom_lighting(0)[0], 0);
    EXPECT_EQ(keyboards.usb.custom_lighting(3), (std::array<std::uint8_t, 4>{7, 7, 7, 7}));
  }
  {
    SCOPED_TRACE("a ZMK keyboard refuses the colour write");
    auto r = runtime_lighting(qv71640_config("{}"), "null", EmulatedKeyboards::kZmkDeviceId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "protocol zmk does not support lighting-write");
    EXPECT_EQ(logged("[MurmexKeyboard] runtime lighting failed device_id=1d50:615e:usb:serial:ABC123"), 1u);
  }
  EXPECT_TRUE(keyboards.usb.violations().empty());
}

TEST_F(LightingTest, MainEffectAndBacklightCommands) {
  keyboards.usb.set_function_info_byte(1, 25);
  auto read = invoke("read_qv71640_lighting_mode", fmt::format(R"({{"deviceId":"{}"}})", EmulatedKeyboards::kUsbDeviceId));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["effect"], 25);
  EXPECT_EQ((*read)["effectName"], "unknown");
  EXPECT_EQ((*read)["kind"], "animated");
  EXPECT_EQ((*read)["enabled"], true);
  EXPECT_EQ((*read)["protocol"], "qv71640");

  for (const char* device : {EmulatedKeyboards::kUsbDeviceId, EmulatedKeyboards::kZmkDeviceId}) {
    auto off = invoke("set_qv71640_lighting_mode", fmt::format(R"({{"deviceId":"{}","effect":18}})", device));
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "QV71640 main lighting effect 18 is read-only and cannot be written");
  }
  auto zmk = invoke("set_qv71640_lighting_mode", fmt::format(R"({{"deviceId":"{}","effect":3}})",
                                                              EmulatedKeyboards::kZmkDeviceId));
  ASSERT_FALSE(zmk);
  EXPECT_EQ(zmk.error(), "QV71640 lighting mode requires an QV71640 keyboard, got Zmk for device "
                         "1d50:615e:usb:serial:ABC123");
  auto set = invoke("set_qv71640_lighting_mode", fmt::format(R"({{"deviceId":"{}","effect":10}})",
                                                              EmulatedKeyboards::kUsbDeviceId));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["effectName"], "steady");
  EXPECT_EQ((*set)["kind"], "steady");

  keyboards.usb.clear_requests();
  auto off = invoke("apply_murmex_backlight_settings",
                    fmt::format(R"({{"deviceId":"{}","settings":{{"enabled":false}}}})", EmulatedKeyboards::kUsbDeviceId));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(),
            "The keyboard backlight cannot be turned off: its off effect (18) is read-only, so the backlight stays on");
  EXPECT_TRUE(lighting_commands().empty());
  keyboards.usb.set_function_info_byte(1, 18);  // a keyboard already dark says so
  auto dark = invoke("apply_murmex_backlight_settings",
                     fmt::format(R"({{"deviceId":"{}","settings":{{"enabled":false}}}})", EmulatedKeyboards::kUsbDeviceId));
  ASSERT_TRUE(dark) << dark.error();
  EXPECT_EQ(*dark, Value::parse(R"({"enabled":false})"));
  EXPECT_TRUE(lighting_commands().empty());
  auto on = invoke("apply_murmex_backlight_settings",
                   fmt::format(R"({{"deviceId":"{}","settings":{{"enabled":true}}}})", EmulatedKeyboards::kUsbDeviceId));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(lighting_commands(), (std::vector<std::uint8_t>{cmd::kSetCustomLighting, cmd::kSetFunctionInfo}));
  EXPECT_EQ(info(1), 17);
}

// A status-light write discovers the keyboards when its list is stale; with a paired
// remote connected that discovery looks only at the connected remotes, where the pages'
// discovery also looks for remotes advertising nearby.
TEST_F(LightingTest, BackgroundWritesRunNoBluetoothDiscovery) {
  keyboards.plug_remote();
  auto adapter = std::make_shared<platform::fake::FakeBleAdapter>();
  keyboards.adapters.add_adapter(adapter);
  auto written = rt.block_on(set_runtime_device_idle_backlight_timeout(app, "test", 30));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(logged("[MurmexKeyboard] HID discovery started"), 1u);
  EXPECT_EQ(keyboards.adapters.listings(), 0u);
  EXPECT_TRUE(adapter->calls().empty());
  settle();

  ASSERT_TRUE(invoke("discover_murmex_devices"));
  const auto calls = adapter->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start_scan"), calls.end());
  settle();
}

TEST(LightingColors, HexColorsAndTheThreeKeys) {
  auto rgb = rgb_from_hex_color("  #A1B2C3 ");
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(*rgb, (kb::KeyboardRgb{161, 178, 195}));
  for (const char* bad : {"#abc", "a1b2c3"}) {
    auto refused = rgb_from_hex_color(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("invalid Murmex lighting color: ") + bad);
  }
  model::MurmexLightingIntent intent;
  intent.keys = {{2, "#0000ff", model::MurmexKeyLightEffect::Off}, {0, "#ff0000", model::MurmexKeyLightEffect::Solid}};
  auto missing = murmex_lighting_rgb_writes(intent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing Murmex lighting key 1");
  intent.keys.push_back({1, "#00ff00", model::MurmexKeyLightEffect::Blink});
  auto writes = murmex_lighting_rgb_writes(intent);
  ASSERT_TRUE(writes) << writes.error();
  EXPECT_EQ(*writes, (std::vector<MurmexLightingRgbWrite>{{0, 0, 255, 0, 0}, {1, 1, 0, 255, 0}, {2, 2, 0, 0, 0}}));
  EXPECT_EQ(murmex_custom_lighting_writes(*writes, model::MurmexLightingMode::Off)[0].metadata, std::nullopt);
  EXPECT_EQ(murmex_custom_lighting_writes(*writes, model::MurmexLightingMode::Blink)[0].metadata, 1);
  EXPECT_EQ(murmex_phase_lighting_writes(*writes, model::MurmexLightingApplyPhase::Steady)[2].metadata, 0);
}

TEST(RuntimeLightingDevice, SelectedLegacyAndFirstQualifying) {
  MurmexDeviceCandidate zmk{.device_id = "1d50:615e:usb:serial:A", .protocol = MurmexKeyboardProtocolId::Zmk,
                            .vendor_id = 0x1d50, .product_id = 0x615e, .transport = MurmexTransport::Usb,
                            .supports_per_key_lighting = true};
  MurmexDeviceCandidate qv{.device_id = "28e9:3297:usb:singleton", .protocol = MurmexKeyboardProtocolId::Qv71640,
                           .vendor_id = 0x28e9, .product_id = 0x3297, .transport = MurmexTransport::Usb,
                           .supports_per_key_lighting = true};
  MurmexDeviceCandidate no_lights = qv;
  no_lights.device_id = "28e9:3297:usb:other";
  no_lights.supports_per_key_lighting = false;
  const std::vector<MurmexDeviceCandidate> all{zmk, no_lights, qv};
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"first qualifying", std::nullopt, qv.device_id},
      {"selected", qv.device_id, qv.device_id},
      {"selected without per-key lighting", no_lights.device_id, std::nullopt},
      {"legacy id that maps", std::string("28e9:3297"), std::nullopt},
      {"gone", std::string("aaaa:bbbb:usb:singleton"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::MurmexDeviceConfig config;
    config.selected_device_id = c.selected;
    auto chosen = runtime_lighting_device(config, all);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->device_id) : std::nullopt, c.expected);
  }
  // A legacy id that names exactly one keyboard lights it.
  model::MurmexDeviceConfig legacy;
  legacy.selected_device_id = "28e9:3297";
  auto chosen = runtime_lighting_device(legacy, {zmk, qv});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->device_id, qv.device_id);
}

class RuntimeDeviceListTest : public DevicesTest {
 protected:
  explicit RuntimeDeviceListTest(std::shared_ptr<base::rt::ManualClock> c = std::make_shared<base::rt::ManualClock>())
      : DevicesTest(c), clock(std::move(c)) {}

  // Runs a background write on a thread of its own and moves the clock through its own
  // waits (the retry pause), at most half a second in all, so that a back-off of two
  // seconds cannot end inside the call.
  template <class T>
  T run_write(std::function<boost::asio::awaitable<T>()> write) {
    const std::size_t waiting_before = clock->pending();
    std::atomic<bool> done{false};
    std::optional<T> result;
    std::thread worker([&] {
      result.emplace(rt.block_on(write()));
      done = true;
    });
    int steps = 0;
    while (!done) {
      if (steps < 10 && clock->pending() > waiting_before) {
        clock->advance(std::chrono::milliseconds(50));
        ++steps;
      } else {
        std::this_thread::yield();
      }
    }
    worker.join();
    return std::move(*result);
  }
  base::Result<bool> idle_timeout(std::uint16_t seconds) {
    return run_write<base::Result<bool>>(
        [this, seconds] { return set_runtime_device_idle_backlight_timeout(app, "test", seconds); });
  }
  base::Result<std::optional<MurmexLightingIntent>> status_lighting(std::string_view key0_color) {
    auto config = base::json::decode_value<model::MurmexDeviceConfig>(
        qv71640_config(fmt::format(R"({{"keyColors":[{{"keyIndex":0,"staticColor":"{}"}},)"
                                   R"({{"keyIndex":1,"staticColor":"#000000"}},{{"keyIndex":2,"staticColor":"#000000"}}]}})",
                                   key0_color)));
    EXPECT_TRUE(config) << config.error();
    return run_write<base::Result<std::optional<MurmexLightingIntent>>>([this, c = *config] {
      return apply_murmex_lighting_to_runtime_device(app, "test", c, model::PetState::kBusy,
                                                     model::MurmexLightingApplyPhase::Steady);
    });
  }
  // Polls `done` every 5 ms for up to 20 s.
  template <class F>
  static bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  std::shared_ptr<base::rt::ManualClock> clock;
};

TEST_F(RuntimeDeviceListTest, BackgroundRequestsShareADiscoveryForThirtySeconds) {
  keyboards.plug_usb_qv71640();
  std::vector<base::rt::JoinHandle<base::Result<bool>>> concurrent;
  for (int i = 0; i < 3; ++i) concurrent.push_back(rt.spawn(set_runtime_device_idle_backlight_timeout(app, "test", 30)));
  for (auto& handle : concurrent) {
    auto written = handle.blocking_join();
    ASSERT_TRUE(written && *written && **written);
  }
  EXPECT_EQ(logged("[MurmexKeyboard] HID discovery started"), 1u);
  EXPECT_EQ(keyboards.usb.function_info()[15], 30);
  settle();
  clock->advance(std::chrono::seconds(29));
  ASSERT_TRUE(rt.block_on(set_runtime_device_idle_backlight_timeout(app, "test", 120)));
  EXPECT_EQ(logged("[MurmexKeyboard] HID discovery started"), 1u);
  settle();
  clock->advance(std::chrono::seconds(1));
  keyboards.host.remove_device(EmulatedKeyboards::kUsbPath);
  auto none = rt.block_on(set_runtime_device_idle_backlight_timeout(app, "test", 120));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(logged("[MurmexKeyboard] HID discovery started"), 2u);
  EXPECT_EQ(logged("[MurmexKeyboard] native idle backlight timeout skipped source=test reason=no_supported_device "
                   "selected_device_id=-"),
            1u);
  settle();
}

// A reconnected keyboard gets a new node and another device the old one: the cached list
// still names the old node, which is checked before the write and found to be another
// device's; the list is discovered anew and the write goes to the keyboard's new node.
TEST_F(RuntimeDeviceListTest, AWriteChecksTheNodeIsStillTheKeyboard) {
  keyboards.plug_usb_qv71640();
  ASSERT_TRUE(rt.block_on(set_runtime_device_idle_backlight_timeout(app, "test", 30)));
  EXPECT_EQ(keyboards.usb.function_info()[15], 30);
  settle();

  keyboards.host.remove_device(EmulatedKeyboards::kUsbPath);
  platform::HidDeviceInfo stranger;
  stranger.path = EmulatedKeyboards::kUsbPath;
  stranger.vendor_id = 0x046D;
  stranger.product_id = 0xC52B;
  stranger.product = "Receiver";
  stranger.interface_number = 1;
  stranger.bus_type = platform::HidBusType::Usb;
  auto stranger_endpoint = std::make_shared<platform::fake::FakeHidEndpoint>(keyboards.clock);
  keyboards.host.add_device(stranger, stranger_endpoint);
  keyboards.usb.attach(keyboards.host, "/dev/hidraw-qv71640-new", platform::HidBusType::Usb);

  auto written = rt.block_on(set_runtime_device_idle_backlight_timeout(app, "test", 120));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(*written);
  EXPECT_EQ(keyboards.usb.function_info()[15], 120);
  EXPECT_TRUE(stranger_endpoint->writes().empty()) << "wrote to the device that now holds the old node";
  EXPECT_EQ(logged("[MurmexKeyboard] HID discovery started"), 2u);
  EXPECT_EQ(logged("now belongs to another device (046d:c52b)"), 1u);
  settle();
}

// A keyboard that refuses a write is written again after a pause and then left alone for
// a back-off; no refusal discovers the devices anew, and the skips of many status events
// are logged once per reason, not once per event.
TEST_F(RuntimeDeviceListTest, ARefusedWriteBacksOffWithoutDiscoveringAgain) {
  keyboards.plug_usb_qv71640();
  auto warned = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      n += line.level == base::log::Level::warn && line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(idle_timeout(30));
  settle();
  const std::size_t discoveries = logged("[MurmexKeyboard] HID discovery started");

  // Refused twice: one retry after the pause, then the back-off; refused once: the retry
  // goes through.
  keyboards.usb.fail_status(cmd::kSetFunctionInfo);
  keyboards.usb.fail_status(cmd::kSetFunctionInfo);
  auto refused = idle_timeout(40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(logged("native idle backlight timeout failed source=test"), 2u);
  for (int event = 0; event < 5; ++event) {
    auto skipped = idle_timeout(50);
    ASSERT_FALSE(skipped);
    EXPECT_NE(skipped.error().find("refused the last lighting write"), std::string::npos) << skipped.error();
  }
  EXPECT_EQ(logged("native idle backlight timeout failed source=test"), 2u) << "written during the back-off";
  EXPECT_EQ(warned("reason=keyboard_refused_last_write"), 1u);
  EXPECT_EQ(logged("[MurmexKeyboard] HID discovery started"), discoveries) << "a refusal rescanned the devices";

  // The back-off ends: the latest timeout asked for meanwhile is written.
  clock->advance(std::chrono::seconds(3));
  ASSERT_TRUE(eventually([&] { return keyboards.usb.function_info()[15] == 50; }))
      << "the timeout asked for during the back-off was never written";
  EXPECT_TRUE(eventually([&] { return logged("native idle backlight timeout written after the back-off") == 1u; }));
  keyboards.usb.fail_status(cmd::kSetFunctionInfo);
  auto retried = idle_timeout(60);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(*retried);
  EXPECT_EQ(keyboards.usb.function_info()[15], 60);

  // No keyboard at all: many events, one warning.
  keyboards.host.remove_device(EmulatedKeyboards::kUsbPath);
  clock->advance(std::chrono::seconds(31));
  for (int event = 0; event < 5; ++event) {
    auto none = idle_timeout(70);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(warned("reason=no_supported_device"), 1u);
  settle();
}

// A status change that comes while the keyboard is backed off is not lost: the latest
// one is written when the back-off ends, again after each further back-off while the
// keyboard refuses, and a newer request that went through meanwhile is not overwritten.
TEST_F(RuntimeDeviceListTest, TheLatestStatusOfABackOffIsWrittenWhenItEnds) {
  keyboards.plug_usb_qv71640();
  using Rgb = std::array<std::uint8_t, 4>;
  const Rgb busy{0, 0xff, 0xd7, 0x00};
  const Rgb idle{0, 0x00, 0xff, 0x00};
  ASSERT_TRUE(status_lighting("#ffd700"));
  EXPECT_EQ(keyboards.usb.custom_lighting(0), busy);
  settle();

  keyboards.usb.fail_status(cmd::kSetCustomLighting);
  keyboards.usb.fail_status(cmd::kSetCustomLighting);
  ASSERT_FALSE(status_lighting("#cc0000"));  // pending: refused twice, the back-off starts
  auto skipped = status_lighting("#00ff00");  // idle, inside the back-off
  ASSERT_FALSE(skipped);
  EXPECT_NE(skipped.error().find("written again after a pause"), std::string::npos) << skipped.error();
  EXPECT_EQ(keyboards.usb.custom_lighting(0), busy);

  // Refused once more when the back-off ends (twice: the write and its retry): kept for
  // the next, longer back-off.
  keyboards.usb.fail_status(cmd::kSetCustomLighting);
  keyboards.usb.fail_status(cmd::kSetCustomLighting);
  auto refusals = [&] { return logged("runtime lighting failed source=test"); };
  EXPECT_EQ(refusals(), 2u);
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return refusals() == 3u && clock->pending() > 0; }));  // in the retry pause
  clock->advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return refusals() == 4u && clock->pending() > 0; }));  // in the second back-off
  EXPECT_EQ(keyboards.usb.custom_lighting(0), busy);
  clock->advance(std::chrono::seconds(4));
  ASSERT_TRUE(eventually([&] { return keyboards.usb.custom_lighting(0) == idle; }))
      << "the idle state asked for during the back-off was never written";
  EXPECT_TRUE(eventually([&] { return logged("runtime lighting written after the back-off") == 1u; }));

  // A newer request that goes through wins over a kept one.
  keyboards.usb.fail_status(cmd::kSetCustomLighting);
  keyboards.usb.fail_status(cmd::kSetCustomLighting);
  ASSERT_FALSE(status_lighting("#cc0000"));
  clock->advance(std::chrono::seconds(3));  // past the back-off (the kept write may run now)
  ASSERT_TRUE(status_lighting("#ffd700"));
  auto& devices = app.state<RuntimeLightingDevices>();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(devices.state_mu);
    return !devices.replay_armed;
  }));
  EXPECT_EQ(keyboards.usb.custom_lighting(0), busy);
  settle();
}

}  // namespace
}  // namespace app_lib::murmex_devices::test
