// The keymap, profile binding and configuration commands through the command table, over
// the QV71640 emulator and a ZMK Studio keyboard on a real pseudo-terminal.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "../../../libs/murmex-keyboard/tests/zmk_fixture.h"
#include "app_lib/settings_store.h"
#include "base/testing/fixtures.h"
#include "devices_fixture.h"
#include "platform/serial_port.h"

namespace app_lib::murmex_devices::test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr const char* kZmkBluetoothId = "1d50:615e:bluetooth:serial:ABC123";

class KeymapsTest : public DevicesTest {
 protected:
  void SetUp() override {
    murmex_keyboard::testing::script_standard_keyboard(zmk);
    root = home.dir / "serial";
    fs::create_directories(root / "dev");
    const fs::path usb = root / "sys/devices/usb1/ttyACM0";
    fs::create_directories(usb / "intf");
    std::ofstream(usb / "idVendor") << "1d50\n";
    std::ofstream(usb / "idProduct") << "615e\n";
    fs::create_directories(root / "sys/class/tty/ttyACM0");
    fs::create_directory_symlink(usb / "intf", root / "sys/class/tty/ttyACM0/device");
    fs::create_symlink(zmk.port_path(), root / "dev/ttyACM0");
    serial = platform::serial::make_linux_serial_ports(root / "sys", root / "dev");
    keyboards.platform.serial = serial.get();
    DevicesTest::SetUp();
    keyboards.plug_usb_qv71640();
    keyboards.plug_zmk();
    keyboards.plug_zmk("/dev/hidraw9", platform::HidBusType::Bluetooth);
    keyboards.plug_remote();
  }

  ipc::CommandReply read(std::string_view id) { return invoke("read_murmex_keymap", fmt::format(R"({{"deviceId":"{}"}})", id)); }
  ipc::CommandReply write(std::string_view id, const Value& keymap) {
    Value args = Value::object();
    args["deviceId"] = std::string(id);
    args["keymap"] = keymap;
    return invoke("write_murmex_keymap", base::json::write(args));
  }
  ipc::CommandReply profile(std::string_view request) {
    return invoke("write_keyboard_profile_keymap_bindings", fmt::format(R"({{"request":{}}})", request));
  }
  std::size_t key_writes() const {
    std::size_t n = 0;
    for (const auto& r : keyboards.usb.requests()) n += r.payload.empty() ? 0 : 1;
    return n;
  }

  murmex_keyboard::testing::ZmkStudioEmulator zmk;
  fs::path root;
  std::unique_ptr<platform::serial::SerialPorts> serial;
};

TEST_F(KeymapsTest, Qv71640BindingsArriveAndAWriteIsReadBack) {
  auto keymap = read(EmulatedKeyboards::kUsbDeviceId);
  ASSERT_TRUE(keymap) << keymap.error();
  EXPECT_EQ((*keymap)["source"], "device");
  EXPECT_EQ((*keymap)["writable"], true);
  EXPECT_EQ((*keymap)["protocol"], "qv71640");
  EXPECT_EQ((*keymap)["keyCount"], 82);
  EXPECT_EQ((*keymap)["keyBindings"].size(), 82u);
  EXPECT_TRUE((*keymap)["message"].is_null());

  Value edited = *keymap;
  edited["keyBindings"] = Value::parse(R"([{"keyIndex":0,"action":{"type":"chord","value":["A","LeftShift"]}}])");
  auto written = write(EmulatedKeyboards::kUsbDeviceId, edited);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["keyBindings"][0]["action"], Value::parse(R"({"type":"chord","value":["LeftShift","A"]})"));
  EXPECT_EQ((*written)["keyBindings"].size(), 82u);

  keyboards.usb.disconnect();
  auto fallback = read(EmulatedKeyboards::kUsbDeviceId);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)["source"], "default");
  EXPECT_EQ((*fallback)["writable"], false);
  EXPECT_EQ((*fallback)["keyBindings"].size(), 82u);
  EXPECT_EQ((*fallback)["keyBindings"][2]["action"], Value::parse(R"({"type":"key","value":"F15"})"));
  EXPECT_EQ((*fallback)["keyBindings"][3]["action"], Value::parse(R"({"type":"disabled"})"));
  EXPECT_EQ((*fallback)["message"].get<std::string>().rfind("QV71640 keymap read failed: ", 0), 0u);
  auto refused = write(EmulatedKeyboards::kUsbDeviceId, *fallback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This keymap is a local fallback draft; reconnect the device before writing.");
}

TEST_F(KeymapsTest, ZmkOverUsbIsReadAndWrittenAndOverBluetoothFallsBack) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  auto keymap = read(EmulatedKeyboards::kZmkDeviceId);
  ASSERT_TRUE(keymap) << keymap.error();
  EXPECT_EQ((*keymap)["source"], "device");
  EXPECT_EQ((*keymap)["keyCount"], 3);
  EXPECT_EQ((*keymap)["layer"], 0);
  EXPECT_EQ((*keymap)["keyBindings"][0]["action"], Value::parse(R"({"type":"key","value":"A"})"));

  Value edited = *keymap;
  edited["keyBindings"] = Value::parse(R"([{"keyIndex":1,"action":{"type":"key","value":"B"}}])");
  auto written = write(EmulatedKeyboards::kZmkDeviceId, edited);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["keyBindings"][1]["action"], Value::parse(R"({"type":"key","value":"B"})"));
  EXPECT_TRUE(zmk.saved());

  const auto requests = zmk.requests().size();
  auto fallback = read(kZmkBluetoothId);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)["source"], "default");
  EXPECT_EQ((*fallback)["message"],
            "No ZMK Studio USB CDC serial port was available for this device. Showing the default keymap.");
  EXPECT_EQ((*fallback)["keyBindings"], Value::parse(R"([{"keyIndex":0,"action":{"type":"key","value":"F13"}},
      {"keyIndex":1,"action":{"type":"key","value":"F14"}},{"keyIndex":2,"action":{"type":"key","value":"F15"}}])"));
  EXPECT_EQ(zmk.requests().size(), requests) << "the keyboard is not asked";
  Value draft = *keymap;
  EXPECT_EQ(write(kZmkBluetoothId, draft).error(),
            "ZMK Studio keymap write requires a USB CDC RPC endpoint for this build.");
  EXPECT_EQ(profile(fmt::format(R"({{"deviceId":"{}","keyBindings":[]}})", kZmkBluetoothId)).error(),
            std::string("Keyboard Profile keymap write is not available for Zmk device ") + kZmkBluetoothId);
  EXPECT_TRUE(zmk.violations().empty());
}

// A keymap the keyboard cannot take whole is not written at all; a keymap the keyboard
// took is a success even when reading it back then fails.
TEST_F(KeymapsTest, AKeymapIsWrittenWholeOrNotAtAll) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  auto zmk_keymap = read(EmulatedKeyboards::kZmkDeviceId);
  ASSERT_TRUE(zmk_keymap) << zmk_keymap.error();
  const std::string before = zmk.keymap().DebugString();
  Value edited = *zmk_keymap;
  edited["keyBindings"] = Value::parse(R"([{"keyIndex":0,"action":{"type":"key","value":"B"}},
      {"keyIndex":1,"action":{"type":"key","value":"Fn"}}])");
  auto fn = write(EmulatedKeyboards::kZmkDeviceId, edited);
  ASSERT_FALSE(fn);
  EXPECT_EQ(fn.error(), "unsupported keymap key for ZMK Studio write: Fn");
  // Checked against the keyboard's own model (three keys), not the one the keymap names.
  edited["modelId"] = "QV71640-Veltrane";
  edited["keyBindings"] = Value::parse(R"([{"keyIndex":0,"action":{"type":"key","value":"B"}},
      {"keyIndex":5,"action":{"type":"key","value":"C"}}])");
  auto beyond = write(EmulatedKeyboards::kZmkDeviceId, edited);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "Murmex key index out of range: 5 >= 3");
  EXPECT_EQ(zmk.keymap().DebugString(), before);
  EXPECT_FALSE(zmk.saved());

  auto qv = read(EmulatedKeyboards::kUsbDeviceId);
  ASSERT_TRUE(qv) << qv.error();
  Value changed = *qv;
  changed["keyBindings"] = Value::parse(R"([{"keyIndex":0,"action":{"type":"key","value":"B"}}])");
  keyboards.usb.fail_status(0x17, 56);  // only the full read-back asks for this chunk
  auto unread = write(EmulatedKeyboards::kUsbDeviceId, changed);
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ((*unread)["source"], "device");
  EXPECT_EQ((*unread)["keyBindings"][0]["action"], Value::parse(R"({"type":"key","value":"B"})"));
  EXPECT_EQ((*unread)["message"].get<std::string>().rfind("The keymap was written, but reading it back failed: ", 0),
            0u);
  auto back = read(EmulatedKeyboards::kUsbDeviceId);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["keyBindings"][0]["action"], Value::parse(R"({"type":"key","value":"B"})"));
}

TEST_F(KeymapsTest, LookUpMigratesLegacyIdsAndRefusesAbsentDevicesBeforeBlockingWork) {
  auto legacy = read("28E9:+3297");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ((*legacy)["deviceId"], EmulatedKeyboards::kUsbDeviceId);
  EXPECT_EQ(logged("find HID device migrated legacy device_id=28E9:+3297 resolved_device_id=28e9:3297:usb:singleton"),
            1u);

  keyboards.usb.clear_requests();
  for (const char* id : {"28e9:3297:bluetooth:x", "dead:beef:usb:singleton", "28e9"}) {
    SCOPED_TRACE(id);
    auto missing = read(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string("Murmex keyboard device not found: ") + id);
    EXPECT_EQ(write(id, Value::parse(R"({"deviceId":"x","product":"p","modelId":"m","protocol":"qv71640",
        "source":"device","writable":true,"keyCount":3,"layer":0,"keyBindings":[]})")).error(),
              std::string("Murmex keyboard device not found: ") + id);
  }
  EXPECT_TRUE(keyboards.usb.requests().empty()) << "no device work for an absent device";

  // Two devices with the same numbers: a legacy id is ambiguous.
  murmex_keyboard::testing::Qv71640Emulator second(keyboards.clock);
  second.attach(keyboards.host, "/dev/hidraw-qv71640-2");
  EXPECT_EQ(read("28e9:3297").error(), "Murmex keyboard device not found: 28e9:3297");

  EXPECT_EQ(read(EmulatedKeyboards::kRemoteDeviceId).error(),
            std::string("Android TV input device ") + EmulatedKeyboards::kRemoteDeviceId +
                " is read-only and has no keymap or lighting protocol");
}

TEST_F(KeymapsTest, ProfileWritesOnlyTheKeysItNamesAfterCheckingThemAll) {
  const std::string id = EmulatedKeyboards::kUsbDeviceId;
  keyboards.usb.clear_requests();
  for (const auto& [request, error] : std::vector<std::pair<std::string, std::string>>{
           {R"("layer":1,"keyBindings":[])", "Murmex keymap layer out of range: 1 >= 1"},
           {R"("keyBindings":[{"keyIndex":0,"action":{"type":"activate"}}])", "unsupported Murmex keymap action for key 0"},
           {R"("keyBindings":[{"keyIndex":82,"action":{"type":"key","value":"A"}}])",
            "Murmex key index out of range: 82 >= 82"}}) {
    SCOPED_TRACE(request);
    auto refused = profile(fmt::format(R"({{"deviceId":"{}",{}}})", id, request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_EQ(key_writes(), 0u) << "a refused request never touches the device";

  auto written = profile(fmt::format(R"({{"deviceId":"{}","layer":null,"keyBindings":[
      {{"keyIndex":5,"action":{{"type":"chord","value":["C","LeftShift"]}}}},
      {{"keyIndex":0,"action":{{"type":"key","value":"A"}}}},{{"keyIndex":0,"action":{{"type":"key","value":"B"}}}}]}})",
                                     id));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["keyBindings"], Value::parse(R"([{"keyIndex":0,"action":{"type":"key","value":"B"}},
      {"keyIndex":5,"action":{"type":"chord","value":["LeftShift","C"]}}])"));
  EXPECT_EQ((*written)["source"], "device");
  EXPECT_EQ((*written)["keyCount"], 82);
  EXPECT_GT(key_writes(), 0u);
  auto back = read(id);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["keyBindings"][0]["action"], Value::parse(R"({"type":"key","value":"B"})"));
}

TEST_F(KeymapsTest, ConfigurationIsSavedNormalisedInTheSettingsFile) {
  auto initial = invoke("get_murmex_device_config");
  ASSERT_TRUE(initial);
  EXPECT_EQ(*initial, base::json::encode_value(model::MurmexDeviceConfig{}));

  auto saved = invoke("set_murmex_device_config", R"({"config":{"enabled":true,"selectedDeviceId":" kb ",
      "product":"","modelId":"QV71640-Veltrane","keyMode":"keymap","keyBindings":[{"keyIndex":4,"action":["key","A"]}],
      "lighting":{"mode":"pet_state","brightness":250}}})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["selectedDeviceId"], "kb");
  EXPECT_EQ((*saved)["keyBindings"].size(), 82u);
  EXPECT_EQ((*saved)["keyBindings"][4]["action"], Value::parse(R"({"type":"key","value":"A"})"));
  EXPECT_EQ(settings_store::load_config_value<Value>(app, model::kDeviceConfigKey), *saved);
  EXPECT_EQ(invoke("get_murmex_device_config"), *saved);

  ASSERT_TRUE(settings_store::save_config_value(app, model::kDeviceConfigKey, Value::parse(R"({"modelId":"x"})")));
  EXPECT_EQ(*invoke("get_murmex_device_config"), base::json::encode_value(model::MurmexDeviceConfig{}));

  MurmexDeviceCandidate device;
  device.device_id = "28e9:3297:usb:singleton";
  device.product = " ";
  device.model_id = std::string(model::kQv71640ModelId);
  auto runtime = runtime_config_for_device(device, model::MurmexDeviceConfig{});
  EXPECT_TRUE(runtime.enabled);
  EXPECT_EQ(runtime.product, "Murmex");
  EXPECT_EQ(runtime.selected_device_id, device.device_id);
  EXPECT_EQ(runtime.key_bindings.size(), 82u);
}

}  // namespace
}  // namespace app_lib::murmex_devices::test
