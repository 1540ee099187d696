// The ZMK driver against a scripted ZMK Studio keyboard on a real pseudo-terminal,
// listed by a fake HID host and a sysfs tree that points its USB port at the terminal.
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "base/testing/fixtures.h"
#include "murmex_keyboard/driver/zmk_driver.h"
#include "murmex_keyboard/semantic.h"
#include "zmk_fixture.h"

namespace murmex_keyboard::driver {
namespace {

namespace fs = std::filesystem;
using testing::ZmkStudioEmulator;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

platform::HidDeviceInfo zmk_collection(std::string path, platform::HidBusType bus, std::uint16_t page,
                                       std::uint16_t usage) {
  platform::HidDeviceInfo d;
  d.path = std::move(path);
  d.vendor_id = kZmkVendorId;
  d.product_id = kZmkProductId;
  d.serial_number = "ABC123";
  d.manufacturer = "ZMK Project";
  d.product = "Corne";
  d.usage_page = page;
  d.usage = usage;
  d.bus_type = bus;
  return d;
}

class ZmkDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::script_standard_keyboard(keyboard);
    root = fs::temp_directory_path() / ("murmex-zmk-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "dev");
    add_port("ttyACM0", kZmkVendorId, kZmkProductId);
    fs::create_symlink(keyboard.port_path(), root / "dev/ttyACM0");
    serial = platform::serial::make_linux_serial_ports(root / "sys", root / "dev");
    platform.serial = serial.get();
    host.add_device(zmk_collection("/dev/hidraw3", platform::HidBusType::Usb, 0x000C, 0x0001), nullptr);
    host.add_device(zmk_collection("/dev/hidraw3", platform::HidBusType::Usb, 0x0001, 0x0006), nullptr);
    host.add_device(zmk_collection("/dev/hidraw9", platform::HidBusType::Bluetooth, 0x0001, 0x0006), nullptr);
  }
  void TearDown() override {
    fs::remove_all(root);
    EXPECT_THAT(keyboard.violations(), ::testing::IsEmpty());
  }

  // A tty in the sysfs tree whose device is an interface of a USB device vid:pid.
  void add_port(const std::string& name, std::uint16_t vid, std::uint16_t pid) {
    const fs::path usb = root / "sys/devices/usb1" / name;
    fs::create_directories(usb / "intf");
    std::ofstream(usb / "idVendor") << fmt::format("{:04x}\n", vid);
    std::ofstream(usb / "idProduct") << fmt::format("{:04x}\n", pid);
    fs::create_directories(root / "sys/class/tty" / name);
    fs::create_directory_symlink(usb / "intf", root / "sys/class/tty" / name / "device");
  }

  std::vector<std::string> request_kinds() const {
    std::vector<std::string> out;
    for (const auto& r : keyboard.requests()) {
      if (r.has_core()) out.push_back("device_info");
      if (r.has_behaviors()) out.push_back(r.behaviors().has_list_all_behaviors() ? "list" : "details");
      if (r.has_keymap()) {
        const auto& k = r.keymap();
        out.push_back(k.has_get_keymap()          ? "keymap"
                      : k.has_set_layer_binding() ? "set"
                      : k.has_discard_changes()   ? "discard"
                                                  : "save");
      }
    }
    return out;
  }

  ZmkStudioEmulator keyboard;
  fs::path root;
  std::unique_ptr<platform::serial::SerialPorts> serial;
  platform::fake::FakeHidHost host;
  base::rt::RealClock clock;
  KeyboardPlatform platform{.hid = &host, .clock = &clock};
  ZmkKeyboardDriver driver{platform};
};

TEST_F(ZmkDriverTest, ScanGroupsCollectionsOfOneDevice) {
  platform::HidDeviceInfo qv;
  qv.path = "/dev/hidraw5";
  qv.vendor_id = 0x28E9;
  qv.product_id = 0x3297;
  qv.bus_type = platform::HidBusType::Usb;
  host.add_device(qv, nullptr);
  auto found = driver.scan();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  const KeyboardCandidate& usb = (*found)[1];  // keys sort "…:bluetooth:…" before "…:usb:…"
  EXPECT_EQ(usb.transport, "usb");
  EXPECT_EQ(usb.selector, "--protocol zmk --usb 1d50:615e");
  EXPECT_THAT(usb.usages, ElementsAre("0001:0006", "000c:0001"));
  EXPECT_EQ(usb.product, "Corne");
  EXPECT_EQ(usb.interface_number, std::nullopt);
  EXPECT_EQ(usb.protocol, KeyboardProtocol::Zmk);
  EXPECT_EQ((*found)[0].transport, "bluetooth");
}

TEST_F(ZmkDriverTest, AutoTargetReachesTheUsbKeyboardsPort) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  keyboard.set_device("Corne", std::string("\x0a\xff", 2));
  auto info = driver.info(AutoTarget{});  // the Bluetooth collection does not count
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->name, "Corne");
  EXPECT_EQ(info->serial_number, "0aff");
  EXPECT_EQ(info->protocol, KeyboardProtocol::Zmk);

  auto by_port = driver.info(SerialPortTarget{(root / "dev/ttyACM0").string()});
  EXPECT_TRUE(by_port) << by_port.error();
  auto by_hid = driver.info(HidPathTarget{"/dev/hidraw3"});
  ASSERT_FALSE(by_hid);
  EXPECT_EQ(by_hid.error(), "ZMK target does not support HID --path");
}

TEST_F(ZmkDriverTest, AutoTargetErrors) {
  add_port("ttyACM1", kZmkVendorId, kZmkProductId);
  auto two = driver.info(AutoTarget{});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "multiple serial ports match 1d50:615e: " + (root / "dev/ttyACM0").string() + ", " +
                             (root / "dev/ttyACM1").string() + ". Pass --port <path>.");

  // macOS lists /dev/cu.* beside /dev/tty.*: the cu side wins.
  platform::fake::FakeHidHost mac_host;
  mac_host.add_device(zmk_collection("DevSrvsID:1", platform::HidBusType::Usb, 1, 6), nullptr);
  add_port("cu.usbmodem1", kZmkVendorId, kZmkProductId);
  add_port("tty.usbmodem1", kZmkVendorId, kZmkProductId);
  auto mac_ports = platform::serial::make_linux_serial_ports(root / "sys", "/dev");
  KeyboardPlatform mac{.hid = &mac_host, .serial = mac_ports.get(), .clock = &clock};
  fs::remove_all(root / "sys/class/tty/ttyACM0");
  fs::remove_all(root / "sys/class/tty/ttyACM1");
  auto cu = ZmkKeyboardDriver(mac).info(AutoTarget{});
  ASSERT_FALSE(cu);
  EXPECT_EQ(cu.error(), "open ZMK Studio serial port /dev/cu.usbmodem1: No such file or directory");

  platform::fake::FakeHidHost empty;
  KeyboardPlatform none{.hid = &empty, .serial = serial.get(), .clock = &clock};
  auto missing = ZmkKeyboardDriver(none).info(AutoTarget{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no Murmex USB HID candidate found; run scan and serial-list");
}

TEST_F(ZmkDriverTest, KeymapLabelsReadLikeKeymapSource) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  auto keymap = driver.keymap_read(AutoTarget{});
  ASSERT_TRUE(keymap) << keymap.error();
  ASSERT_EQ(keymap->layers.size(), 2u);
  const auto& base = keymap->layers[0];
  EXPECT_EQ(base.index, 0u);
  EXPECT_EQ(base.id, 10u);
  EXPECT_EQ(base.name, "Base");
  std::vector<std::string> labels;
  for (const auto& b : base.bindings) labels.push_back(b.label);
  EXPECT_THAT(labels, ElementsAre("&kp A", "&kp HID_KEYBOARD(0x00e9)", "&kp C_PP", "&mo layer:1",
                                  "behavior:12 0x00000005 0x00000000", "&trans"));
  EXPECT_EQ(base.bindings[0].action, semantic::KeyboardAction::key("A"));
  EXPECT_EQ(base.bindings[2].action, semantic::KeyboardAction::key("PlayPause"));
  EXPECT_EQ(base.bindings[0].raw, semantic::KeyboardRawBinding(semantic::ZmkRawBinding{1, 0x070004, 0}));
  EXPECT_EQ(base.bindings[4].position, 4u);
  EXPECT_EQ(keymap->layers[1].bindings[0].label, "&kp BSPC");
  // One keymap request, then one details request per distinct behavior: 1, 3, 4 and 12
  // (which the keyboard does not know: the fallback label).
  EXPECT_THAT(request_kinds(), ElementsAre("keymap", "details", "details", "details", "details"));
}

TEST_F(ZmkDriverTest, WritesActionsThenSaves) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  const std::vector<KeymapActionWrite> writes = {
      {0, semantic::KeyboardAction::chord({"RightAlt", "F5"})},
      {1, semantic::KeyboardAction::disabled()},
  };
  ASSERT_TRUE(driver.keymap_write_actions(AutoTarget{}, LayerIndex{1}, std::vector{writes[0]}, false));
  keyboard.set_keymap([&] {
    auto k = keyboard.keymap();
    testing::add_binding(*k.mutable_layers(1), 1, 0x070005);
    return k;
  }());
  auto status = driver.keymap_write_actions(AutoTarget{}, LayerId{11}, writes, true);
  ASSERT_TRUE(status) << status.error();
  const auto fn = keyboard.keymap().layers(1);
  EXPECT_EQ(fn.bindings(0).param1(), 0x4007003Eu);
  EXPECT_EQ(fn.bindings(0).behavior_id(), 1);
  EXPECT_EQ(fn.bindings(1).behavior_id(), 2);  // "None"
  EXPECT_TRUE(keyboard.saved());
  // The second request of a write is the behavior list, with request identifier 1.
  const auto frames = keyboard.request_frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1], (Bytes{0xAB, 0x08, 0x01, 0x22, 0x02, 0x08, 0x01, 0xAD}));
}

TEST_F(ZmkDriverTest, WriteFailures) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  const std::vector<KeymapActionWrite> one = {{0, semantic::KeyboardAction::key("B")}};
  auto range = driver.keymap_write_actions(AutoTarget{}, LayerIndex{7}, one, true);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), "layer index out of range: 7");
  EXPECT_THAT(request_kinds(), ElementsAre("keymap"));

  // An action that cannot be converted refuses the whole keymap before anything is written.
  const std::vector<KeymapActionWrite> mixed = {{0, semantic::KeyboardAction::key("B")},
                                                {1, semantic::KeyboardAction::key("Fn")}};
  auto fn = driver.keymap_write_actions(AutoTarget{}, LayerIndex{0}, mixed, true);
  ASSERT_FALSE(fn);
  EXPECT_EQ(fn.error(), "unsupported keymap key for ZMK Studio write: Fn");
  const std::vector<KeymapActionWrite> beyond = {{0, semantic::KeyboardAction::key("B")},
                                                 {6, semantic::KeyboardAction::key("C")}};
  auto past = driver.keymap_write_actions(AutoTarget{}, LayerIndex{0}, beyond, true);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "key position out of range: 6");
  const auto kinds = request_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "set"), 0);
  EXPECT_EQ(keyboard.keymap().layers(0).bindings(0).param1(), 0x070004u);
  EXPECT_FALSE(keyboard.saved());

  ::zmk::keymap::SaveChangesResponse no_space;
  no_space.set_err(::zmk::keymap::SAVE_CHANGES_ERR_NO_SPACE);
  keyboard.set_save_response(no_space);
  auto save = driver.keymap_write_actions(AutoTarget{}, LayerIndex{0}, one, true);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), "save ZMK Studio keymap changes failed: 3; the unsaved changes were discarded");
  EXPECT_EQ(keyboard.keymap().layers(0).bindings(0).param1(), 0x070004u);

  EXPECT_TRUE(driver.keymap_write_actions(AutoTarget{}, LayerIndex{9}, {}, true));  // nothing opened
}

// A write that fails at any of its steps leaves the keyboard on the keymap it held.
TEST_F(ZmkDriverTest, AFailedWriteLeavesTheOldKeymap) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  const std::vector<KeymapActionWrite> all = {
      {0, semantic::KeyboardAction::key("B")}, {1, semantic::KeyboardAction::key("C")},
      {2, semantic::KeyboardAction::key("D")}, {3, semantic::KeyboardAction::key("E")},
      {4, semantic::KeyboardAction::chord({"LeftShift", "F"})}, {5, semantic::KeyboardAction::disabled()}};
  const std::string before = keyboard.keymap().DebugString();
  ZmkStudioEmulator::Fault refused{.kind = ZmkStudioEmulator::Fault::Kind::Meta,
                                   .meta = ::zmk::meta::UNLOCK_REQUIRED};
  for (std::size_t at = 0; at < all.size(); ++at) {
    SCOPED_TRACE(at);
    keyboard.fault_binding_write(at, refused);
    auto status = driver.keymap_write_actions(AutoTarget{}, LayerIndex{0}, all, true);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), ::testing::EndsWith("; the unsaved changes were discarded"));
    EXPECT_EQ(keyboard.keymap().DebugString(), before);
    EXPECT_FALSE(keyboard.saved());
  }
  // A keyboard that stops answering midway: the call ends, and the discard still lands.
  keyboard.fault_binding_write(2, ZmkStudioEmulator::Fault{});
  auto silent = driver.keymap_write_actions(AutoTarget{}, LayerIndex{0}, all, true);
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error(), ::testing::EndsWith("; the unsaved changes were discarded"));
  EXPECT_EQ(keyboard.keymap().DebugString(), before);

  ASSERT_TRUE(driver.keymap_write_actions(AutoTarget{}, LayerIndex{0}, all, true));
  EXPECT_EQ(keyboard.saved_keymap().layers(0).bindings(3).param1(), 0x070008u);
  EXPECT_EQ(keyboard.saved_keymap().layers(0).bindings(5).behavior_id(), 2);
}

TEST(ZmkStandardBehaviors, NeedsKeyPressAndNone) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  base::rt::RealClock clock;
  ZmkStudioEmulator keyboard;
  keyboard.add_behavior(4, "Momentary Layer");
  keyboard.add_behavior(6, " KEY PRESS ");
  auto client = zmk_studio::StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock,
                                                       keyboard.port_path());
  ASSERT_TRUE(client) << client.error();
  auto missing = semantic::resolve_zmk_standard_behavior_ids(*client);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ZMK behavior &none was not found");

  keyboard.add_behavior(8, "&none");
  auto found = semantic::resolve_zmk_standard_behavior_ids(*client);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::pair(6, 8));

  keyboard.fail_behavior_details(4);
  auto failed = semantic::resolve_zmk_standard_behavior_ids(*client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read ZMK behavior details 4: ZMK Studio meta response: simple_error: GENERIC");
}

TEST(ZmkBindingLabels, DescribeParameters) {
  using Description = ::zmk::behaviors::BehaviorParameterValueDescription;
  Description nil;
  nil.mutable_nil();
  Description constant;
  constant.set_name("BT_CLR");
  constant.set_constant(3);
  Description range;
  range.set_name("index");
  range.mutable_range()->set_min(0);
  range.mutable_range()->set_max(4);
  google::protobuf::RepeatedPtrField<::zmk::behaviors::BehaviorBindingParametersSet> sets;
  *sets.Add() = testing::param_set({nil, constant, range});
  *sets.Add() = testing::param_set({testing::hid_usage_param("key")});

  EXPECT_EQ(describe_behavior_param(sets, 1, 0), std::nullopt);  // Nil ends the search for 0
  EXPECT_EQ(describe_behavior_param(sets, 1, 3), "BT_CLR");
  EXPECT_EQ(describe_behavior_param(sets, 1, 4), "4");
  EXPECT_EQ(describe_behavior_param(sets, 1, 0x07002A), "BSPC");  // the second set names it
  EXPECT_EQ(describe_behavior_param(sets, 2, 9), "0x00000009");
  EXPECT_EQ(hid_usage_name(0x0C0001), "HID_CONSUMER(0x0001)");
  EXPECT_EQ(hid_usage_name(0x010002), "HID(0x0001:0x0002)");
  EXPECT_EQ(hid_usage_name(0x070027), "N0");

  BehaviorDetailsMap details;
  details[3].set_display_name("   ");
  EXPECT_EQ(binding_display({0, 3, 0, 0}, details), "behavior:3");
  details[5].set_display_name("Bluetooth");
  EXPECT_EQ(binding_display({0, 5, 0, 0}, details), "Bluetooth");
}

}  // namespace
}  // namespace murmex_keyboard::driver
