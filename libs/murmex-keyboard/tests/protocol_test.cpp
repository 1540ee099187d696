#include "murmex_keyboard/qv71640/hid/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace murmex_keyboard::qv71640::hid::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using driver::KeyboardLightingUpdate;

Bytes padded(Bytes head) {
  head.resize(kReportLength, 0);
  return head;
}

Bytes encoded(const Qv71640CommandPacket& p) {
  const auto a = p.encode();
  return Bytes(a.begin(), a.end());
}

TEST(CommandReport, GoldenRequests) {
  EXPECT_EQ(encoded(Qv71640CommandPacket::read_request(cmd::kReadBattery, 0, 2)),
            padded({0x06, 0x1F, 0x00, 0x00, 0x02, 0x86, 0x31, 0x00}));
  // The two chunks of the device-information block.
  EXPECT_EQ(Qv71640CommandPacket::read_request(cmd::kReadDeviceInfo, 0, 56).crc, 0x8E04);
  EXPECT_EQ(encoded(Qv71640CommandPacket::read_request(cmd::kReadDeviceInfo, 0, 56))[5], 0x04);
  EXPECT_EQ(Qv71640CommandPacket::read_request(cmd::kReadDeviceInfo, 56, 8).crc, 0x5785);
  // No checksum on the microphone commands.
  EXPECT_EQ(encoded(Qv71640CommandPacket::request(cmd::kStopMicrophone, 0, {}).value()),
            padded({0x06, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(command_crc16(cmd::kReadMicrophoneStatus, 0, 4, {}), 0);

  const std::string check = "123456789";
  EXPECT_EQ(crc16_modbus(Bytes(check.begin(), check.end())), 0x4B37);

  // A write carries its payload, covered by the checksum, then zeros.
  const Bytes binding{0x10, 0x02, 0x04};
  const auto write = Qv71640CommandPacket::request(cmd::kSetKeyInfo, 15, binding).value();
  EXPECT_EQ(write.length, 3);
  Bytes covered{0x18, 15, 0, 3, 0x10, 0x02, 0x04};
  EXPECT_EQ(write.crc, crc16_modbus(covered));
  EXPECT_EQ(encoded(write), padded({0x06, 0x18, 15, 0, 3, static_cast<std::uint8_t>(write.crc & 0xFF),
                                    static_cast<std::uint8_t>(write.crc >> 8), 0, 0x10, 0x02, 0x04}));

  EXPECT_EQ(Qv71640CommandPacket::request(cmd::kSetFunctionInfo, 0, Bytes(57, 1)).error(),
            "QV71640 command payload is too large: 57 > 56");
}

TEST(CommandReport, CommandTableNamesExactlyTheTwentySixCodes) {
  int known = 0;
  for (int code = 0; code < 256; ++code) known += is_known_command(static_cast<std::uint8_t>(code)) ? 1 : 0;
  EXPECT_EQ(known, 26);
  EXPECT_EQ(command_name(0x1a), "set_custom_lighting");
  EXPECT_FALSE(command_name(0x23).has_value());
}

// One table for the reply decoder and the payload parsers: input, then the parsed
// summary or the error text.
TEST(ReplyParsers, Table) {
  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> parse;
    base::Result<std::string> expected;
  };
  const auto decode = [](Bytes bytes) {
    return [bytes]() -> base::Result<std::string> {
      auto p = Qv71640CommandPacket::decode(bytes);
      if (!p) return std::unexpected(p.error());
      return std::to_string(p->command) + "/" + std::to_string(p->value) + "/" + std::to_string(p->payload.size()) +
             "/crc" + std::to_string(p->crc) + "/st" + std::to_string(p->status);
    };
  };
  const auto battery = [](Bytes bytes) {
    return [bytes]() -> base::Result<std::string> {
      auto b = Qv71640BatteryStatus::parse(bytes);
      if (!b) return std::unexpected(b.error());
      return std::to_string(b->percent) + (b->charging ? (*b->charging ? " charging" : " not-charging") : " unknown");
    };
  };
  const auto microphone = [](Bytes bytes) {
    return [bytes]() -> base::Result<std::string> {
      auto m = Qv71640MicrophoneStatus::parse(bytes);
      if (!m) return std::unexpected(m.error());
      const char* runtime = m->runtime == MicrophoneRuntime::Idle ? "idle"
                            : m->runtime == MicrophoneRuntime::Working ? "working" : "other";
      return std::string(runtime) + " err" + std::to_string(m->last_error) + " trig" +
             std::to_string(m->trigger_index) + " mode" + std::to_string(static_cast<int>(m->control_mode));
    };
  };
  const auto keys = [](Bytes head) {
    return [head]() -> base::Result<std::string> {
      Bytes block = head;
      block.resize(64, 0);
      auto d = Qv71640DeviceInfo::parse(block);
      if (!d) return std::unexpected(d.error());
      return std::to_string(d->effective_key_count()) + (d->signature_valid ? " signed" : "");
    };
  };
  Bytes reply = padded({0x06, 0x1F, 0x00, 0x00, 0x02, 0xEF, 0xBE, 0x55, 0x50, 0x01});
  Bytes too_long = reply;
  too_long[4] = 57;
  const std::vector<Case> cases = {
      {"reply, checksum kept as sent", decode(reply), "31/0/2/crc48879/st85"},
      {"length 57 in a 64-byte report", decode(too_long), base::fail("QV71640 command response length is too large: 57 > 56")},
      {"63-byte report", decode(Bytes(reply.begin(), reply.begin() + 63)), base::fail("QV71640 command report is too short: 63 < 64")},
      {"battery 100", battery({0x64}), "100 unknown"},
      {"battery 101", battery({0x65}), base::fail("QV71640 battery percentage out of range: 101. Use 0..=100.")},
      {"battery charging", battery({0x50, 0x01}), "80 charging"},
      {"battery not charging", battery({0x50, 0x00}), "80 not-charging"},
      {"battery empty", battery({}), base::fail("QV71640 battery status is too short: 0 < 1")},
      {"microphone working host", microphone({0x02, 0x00, 0x03, 0x02}), "working err0 trig3 mode2"},
      {"microphone other", microphone({0x01, 0x00, 0x00, 0x01}), "other err0 trig0 mode1"},
      {"microphone short", microphone({0x02, 0x00}), base::fail("QV71640 microphone status is too short: 2 < 4")},
      {"microphone mode 3", microphone({0x00, 0x00, 0x00, 0x03}), base::fail("unknown QV71640 microphone control mode: 3")},
      {"keys fallback 0x90", keys({0xAA, 0xBB, 0x97, 0x32, 0x90, 0, 0}), "128 signed"},
      {"keys 200", keys({0, 0, 0, 0, 0, 0, 200}), "128"},
      {"keys 87", keys({0, 0, 0, 0, 0, 0, 87}), "87"},
      {"keys fallback 61", keys({0, 0, 0, 0, 61, 0, 0}), "61"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.parse(), c.expected) << c.name;
  EXPECT_EQ(Qv71640DeviceInfo::parse(Bytes(63, 0)).error(), "QV71640 device info is too short: 63 < 64");
}

TEST(KeyBindings, ParsesThreeByteGroupsAndLabelsEveryKind) {
  const auto keymap = Qv71640Keymap::parse(Bytes{0x10, 0x00, 0x04, 0x20, 0xE9, 0x00, 0x51, 3, 7, 0x99});
  ASSERT_EQ(keymap.bindings.size(), 3u);
  EXPECT_EQ(keymap.bindings[2].key_index, 2u);
  EXPECT_EQ(keymap.bindings[0].display(), "kb 0x00 0x04");
  EXPECT_EQ(keymap.bindings[1].display(), "media 0x00e9");
  EXPECT_EQ(keymap.bindings[2].display(), "macro 3 count=7");
  EXPECT_EQ((Qv71640KeyBinding{0, 0x50, {12, 0x0a}}).display(), "macro 12 mode=0x0a");
  EXPECT_EQ((Qv71640KeyBinding{0, 0x61, {0, 0}}).display(), "text-output");
  EXPECT_EQ((Qv71640KeyBinding{0, 0x00, {0, 0}}).display(), "type=0x00 data=0x0000");
  EXPECT_EQ((Qv71640KeyBinding{0, 0x99, {0x01, 0x02}}).display(), "type=0x99 data=0x0201");
}

// One table of main-lighting updates applied to a block: the bytes that must change
// (offset, value) or the refusal.
TEST(MainLightingUpdate, Table) {
  struct Case {
    std::string name;
    std::uint8_t effect_before;
    KeyboardLightingUpdate update;
    std::vector<std::pair<std::size_t, std::uint8_t>> expect;
    std::optional<std::string> error;
  };
  const std::string read_only = "QV71640 main lighting effect 18 is read-only and cannot be written";
  const std::vector<Case> cases = {
      {"effect 18 refused", 10, {.effect = 18}, {}, read_only},
      {"disable refused even with an effect", 10, {.effect = 5, .enabled = false}, {}, read_only},
      {"effect 19", 10, {.effect = 19}, {}, "QV71640 light effect out of range: 19. Use 0..=18."},
      {"brightness 100", 10, {.brightness = 100}, {}, "QV71640 light brightness out of range: 100. Use 0..=99."},
      {"speed 5", 10, {.speed = 5}, {}, "QV71640 light speed out of range: 5. Use 0..=4."},
      {"direction 2", 10, {.direction = 2}, {}, "QV71640 light direction out of range: 2. Use 0..=1."},
      {"colour index 9", 10, {.color_index = 9}, {}, "QV71640 light color index out of range: 9. Use 0..=8."},
      {"colour mode 2", 10, {.color_mode = 2}, {}, "QV71640 light color mode out of range: 2. Use 0..=1."},
      {"rgb on an off keyboard turns it on", 18, {.rgb = driver::KeyboardRgb{1, 2, 3}},
       {{1, 17}, {5, 0}, {6, 1}, {7, 2}, {8, 3}}, std::nullopt},
      {"multicolour index picks rgb mode", 10, {.color_index = 8}, {{9, 8}, {5, 1}}, std::nullopt},
      {"explicit mode wins over index and rgb", 10,
       {.color_mode = 1, .rgb = driver::KeyboardRgb{9, 9, 9}, .color_index = 2}, {{5, 1}, {9, 2}, {6, 9}}, std::nullopt},
      {"enable on an off keyboard", 18, {.enabled = true}, {{1, 17}}, std::nullopt},
      {"brightness only keeps effect 18", 18, {.brightness = 40}, {{1, 18}, {2, 40}}, std::nullopt},
      {"times", 10, {.led_off_seconds = std::array<std::uint16_t, 3>{60, 0x0102, 5}, .sleep_seconds = std::array<std::uint16_t, 2>{7, 8}},
       {{15, 60}, {16, 0}, {19, 2}, {20, 1}, {23, 5}, {17, 7}, {21, 8}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 64> bytes{};
    bytes[1] = c.effect_before;
    bytes[5] = 7;  // a colour mode the update must overwrite when it sets one
    Qv71640FunctionInfo block(bytes);
    auto applied = block.apply_main_lighting_update(c.update);
    if (c.error) {
      ASSERT_FALSE(applied.has_value()) << c.name;
      EXPECT_EQ(applied.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
    for (auto [offset, value] : c.expect) EXPECT_EQ(block.byte(offset), value) << c.name << " offset " << offset;
  }
  std::array<std::uint8_t, 64> untouched{};
  untouched[1] = 3;
  Qv71640FunctionInfo block(untouched);
  ASSERT_TRUE(block.apply_main_lighting_update({}).has_value());
  EXPECT_EQ(block.bytes(), untouched);
  untouched[1] = 18;
  EXPECT_EQ(Qv71640FunctionInfo(untouched).normalized_for_write().effect(), 17);
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::hid::protocol
