// The QV71640 driver over the HID emulator.
#include "murmex_keyboard/driver/qv71640_driver.h"
#include "qv71640_fixture.h"

namespace murmex_keyboard::driver {
namespace {

using ::testing::ElementsAre;
using testing::Qv71640Emulator;

class Qv71640DriverTest : public testing::Qv71640Fixture {
 protected:
  void SetUp() override {
    Qv71640Fixture::SetUp();
    // A second accepted collection on the same path, and a ZMK keyboard beside it.
    platform::HidDeviceInfo vendor;
    vendor.path = std::string(Qv71640Emulator::kDefaultPath);
    vendor.vendor_id = 0x28E9;
    vendor.product_id = 0x3297;
    vendor.usage_page = 0xFF00;
    vendor.usage = 0x0001;
    vendor.interface_number = 1;
    vendor.bus_type = platform::HidBusType::Usb;
    host.add_device(vendor, keyboard.endpoint());
    platform::HidDeviceInfo zmk = vendor;
    zmk.path = "/dev/hidraw-zmk";
    zmk.vendor_id = 0x1D50;
    zmk.product_id = 0x615E;
    host.add_device(zmk, nullptr);
  }

  const KeyboardTarget path{HidPathTarget{std::string(Qv71640Emulator::kDefaultPath)}};
  KeyboardPlatform platform{.hid = &host, .clock = &clock};
  Qv71640KeyboardDriver driver{platform};
};

TEST_F(Qv71640DriverTest, ScanGivesOneCandidatePerPath) {
  auto found = driver.scan();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const auto& c = found->front();
  EXPECT_EQ(c.selector, "--protocol qv71640 --path /dev/hidraw-qv71640");
  EXPECT_THAT(c.usages, ElementsAre("ff00:0001", "ff55:0202"));
  EXPECT_EQ(c.transport, "usb");
  EXPECT_EQ(c.interface_number, 2);
  EXPECT_EQ(c.capabilities, driver.capabilities());
  EXPECT_FALSE(c.microphone.supported);
  EXPECT_EQ(c.protocol, KeyboardProtocol::Qv71640);
}

TEST_F(Qv71640DriverTest, TargetsResolve) {
  auto info = driver.info(AutoTarget{});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->name, "QV71640 PID 0x3297");
  EXPECT_EQ(info->serial_number, std::nullopt);
  ASSERT_TRUE(info->qv71640_device_info);
  EXPECT_EQ(info->qv71640_device_info->product_id, 0x3297);

  Qv71640Emulator second(clock);
  second.attach(host, "/dev/hidraw-a-second", platform::HidBusType::Bluetooth);
  auto two = driver.info(AutoTarget{});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(),
            "multiple QV71640 HID candidates found; choose one with --protocol qv71640 --path /dev/hidraw-a-second, "
            "--protocol qv71640 --path /dev/hidraw-qv71640");

  const std::size_t contexts = host.contexts_created();
  auto serial = driver.info(SerialPortTarget{"/dev/ttyACM0"});
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error(), "QV71640 target does not support serial --port");
  EXPECT_EQ(host.contexts_created(), contexts);  // refused before any enumeration
}

TEST_F(Qv71640DriverTest, KeymapReadAndWrite) {
  keyboard.set_key_binding(0, {0x10, 0x00, 0x04});
  keyboard.set_key_binding(1, {0x40, 0x01, 0x00});
  auto keymap = driver.keymap_read(path);
  ASSERT_TRUE(keymap) << keymap.error();
  ASSERT_EQ(keymap->layers.size(), 1u);
  const auto& layer = keymap->layers[0];
  EXPECT_EQ(layer.name, "Layer 0");
  EXPECT_EQ(layer.id, std::nullopt);
  EXPECT_EQ(layer.bindings[0].label, "kb 0x00 0x04");
  EXPECT_EQ(layer.bindings[0].action, semantic::KeyboardAction::key("A"));
  EXPECT_EQ(layer.bindings[1].action, std::nullopt);  // a mouse binding has no neutral form

  ASSERT_TRUE(driver.keymap_write_action(path, LayerIndex{0}, 5, semantic::KeyboardAction::chord({"RightAlt", "F5"}),
                                         false));
  EXPECT_EQ(keyboard.key_binding(5), (std::array<std::uint8_t, 3>{0x10, 0x04, 0x3E}));

  keyboard.clear_requests();
  EXPECT_TRUE(driver.keymap_write_actions(path, LayerIndex{0}, {}, false));
  EXPECT_THAT(keyboard.requests(), ::testing::IsEmpty());
  auto absent = driver.keymap_write_actions(HidPathTarget{"/dev/hidraw-gone"}, LayerIndex{0}, {}, false);
  EXPECT_FALSE(absent);
}

TEST_F(Qv71640DriverTest, WriteOptionsAndTheirOrder) {
  const auto a = semantic::KeyboardAction::key("A");
  const auto fn = semantic::KeyboardAction::key("Fn");
  struct Case {
    KeyboardLayerSelector layer;
    bool persist;
    std::string error;
  };
  for (const Case& c : {Case{LayerIndex{1}, false, "QV71640 keymap-write supports only layer index 0, got 1"},
                        Case{LayerId{0}, false, "QV71640 keymap-write does not support layer IDs, got 0"},
                        Case{LayerIndex{0}, true, "QV71640 keymap-write does not support --save"}}) {
    SCOPED_TRACE(c.error);
    auto single = driver.keymap_write_action(path, c.layer, 0, a, c.persist);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), c.error);
  }
  // The single form converts first, the list form checks the options first.
  const std::vector<KeymapActionWrite> list = {{0, fn}};
  EXPECT_EQ(driver.keymap_write_action(path, LayerIndex{1}, 0, fn, false).error(),
            "unsupported keymap key for QV71640 write: Fn");
  EXPECT_EQ(driver.keymap_write_actions(path, LayerIndex{1}, list, false).error(),
            "QV71640 keymap-write supports only layer index 0, got 1");
  EXPECT_THAT(keyboard.commands(), ::testing::IsEmpty());
}

TEST_F(Qv71640DriverTest, LightingAndBattery) {
  keyboard.set_function_info_byte(1, 18);  // off
  KeyboardLightingUpdate rgb_only;
  rgb_only.rgb = KeyboardRgb{0x11, 0x22, 0x33};
  auto state = driver.lighting_set(path, rgb_only);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->color_mode, 0);
  EXPECT_EQ(state->rgb, (KeyboardRgb{0x11, 0x22, 0x33}));
  ASSERT_TRUE(state->led_off_seconds && state->sleep_seconds);
  EXPECT_EQ(driver.lighting_read(path).value(), *state);

  ASSERT_TRUE(driver.lighting_write_rgb(path, 4, 0x0A, 0xB0, 0xFF));
  EXPECT_EQ(driver.lighting_read_rgb(path, 4).value(),
            (KeyboardKeyRgb{.key_index = 4, .red = 0x0A, .green = 0xB0, .blue = 0xFF, .hex = "#0ab0ff"}));

  keyboard.set_battery({0x64});
  auto battery = driver.battery_read(path);
  ASSERT_TRUE(battery) << battery.error();
  EXPECT_EQ(battery->percent, 100);
  EXPECT_EQ(battery->protocol, KeyboardProtocol::Qv71640);
  EXPECT_EQ(battery->raw, (std::vector<std::uint8_t>{0x64}));
}

}  // namespace
}  // namespace murmex_keyboard::driver
