// The driver interface: static capabilities and the unsupported-operation texts of
// every family, which touch no device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murmex_keyboard/android_tv_remote/android_tv.h"
#include "murmex_keyboard/driver/qv71640_driver.h"
#include "murmex_keyboard/driver/zmk_driver.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::driver {
namespace {

TEST(KeyboardDriver, UnsupportedOperationsNameProtocolAndOperation) {
  base::rt::ManualClock clock;
  platform::fake::FakeHidHost host;
  host.fail_contexts("no HID access");  // a driver that touched a device would fail otherwise
  const KeyboardPlatform p{.hid = &host, .clock = &clock};
  const ZmkKeyboardDriver zmk(p);
  const android_tv_remote::AndroidTvKeyboardDriver tv(p);
  const KeyboardTarget t = AutoTarget{};
  const KeymapActionWrite one{.position = 0, .action = KeyboardAction::key("A")};
  const KeyboardRgbWrite rgb{.key_index = 1};

  struct Op {
    const char* word;
    std::function<std::optional<std::string>(const KeyboardDriver&)> run;
  };
  const auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Op> ops = {
      {"info", [&](const KeyboardDriver& d) { return error_of(d.info(t)); }},
      {"keymap-read", [&](const KeyboardDriver& d) { return error_of(d.keymap_read(t)); }},
      {"keymap-write",
       [&](const KeyboardDriver& d) { return error_of(d.keymap_write_action(t, LayerIndex{0}, 0, one.action, false)); }},
      {"keymap-write", [&](const KeyboardDriver& d) { return error_of(d.keymap_write_actions(t, LayerIndex{0}, std::span(&one, 1), false)); }},
      {"lighting-write", [&](const KeyboardDriver& d) { return error_of(d.lighting_write_rgb(t, 0, 1, 2, 3)); }},
      {"lighting-write", [&](const KeyboardDriver& d) { return error_of(d.lighting_write_rgb_many(t, std::span(&rgb, 1))); }},
      {"lighting-read", [&](const KeyboardDriver& d) { return error_of(d.lighting_read_rgb(t, 0)); }},
      {"lighting-read-mode", [&](const KeyboardDriver& d) { return error_of(d.lighting_read(t)); }},
      {"lighting-set", [&](const KeyboardDriver& d) { return error_of(d.lighting_set(t, {})); }},
      {"battery-read", [&](const KeyboardDriver& d) { return error_of(d.battery_read(t)); }},
  };
  const bool zmk_supports[] = {true, true, true, true, false, false, false, false, false, false};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].word);
    EXPECT_EQ(ops[i].run(tv), std::string("protocol android_tv does not support ") + ops[i].word);
    if (!zmk_supports[i]) {
      EXPECT_EQ(ops[i].run(zmk), std::string("protocol zmk does not support ") + ops[i].word);
    }
  }
  // List forms check entry by entry: an empty list has no entry to refuse.
  EXPECT_TRUE(zmk.lighting_write_rgb_many(t, {}));
  EXPECT_TRUE(tv.lighting_write_rgb_many(t, {}));
  EXPECT_TRUE(tv.keymap_write_actions(t, LayerIndex{0}, {}, true));
  EXPECT_EQ(host.contexts_created(), 0u);
}

TEST(KeyboardDriver, StaticCapabilitiesNeverIncludeTheMicrophone) {
  base::rt::ManualClock clock;
  platform::fake::FakeHidHost host;
  const KeyboardPlatform p{.hid = &host, .clock = &clock};
  EXPECT_EQ(ZmkKeyboardDriver(p).capabilities(), (KeyboardCapabilities{.input_monitoring = true, .keymap = true}));
  EXPECT_EQ(Qv71640KeyboardDriver(p).capabilities(),
            (KeyboardCapabilities{.input_monitoring = true, .keymap = true, .lighting = true, .battery = true}));
  EXPECT_EQ(android_tv_remote::AndroidTvKeyboardDriver(p).capabilities(),
            (KeyboardCapabilities{.input_monitoring = true}));
  EXPECT_EQ(driver_for_protocol(KeyboardProtocol::AndroidTv).protocol(), KeyboardProtocol::AndroidTv);
  EXPECT_EQ(protocol_name(KeyboardProtocol::Qv71640), "qv71640");
}

}  // namespace
}  // namespace murmex_keyboard::driver
