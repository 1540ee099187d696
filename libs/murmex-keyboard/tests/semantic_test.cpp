// Keymap semantics: chord normalisation and the conversions to and from both encodings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murmex_keyboard/semantic.h"

namespace murmex_keyboard::semantic {
namespace {

using Names = std::vector<std::string>;

TEST(KeymapSemantics, NormalizesChords) {
  struct Case {
    Names in;
    std::optional<Names> out;
  };
  const Case cases[] = {
      {{" LeftShift ", "A"}, Names{"LeftShift", "A"}},
      {{"A", "LeftShift", "B"}, Names{"LeftShift", "B"}},
      {{"RightShift", "LeftControl", "LeftControl", "A"}, Names{"LeftControl", "RightShift", "A"}},
      {{"LeftShift", "Mute"}, Names{"Mute"}},
      {{"Mute", "A", "Fn", "B"}, Names{"Fn"}},
      {{"Disabled"}, Names{}},
      {{"Hyper"}, std::nullopt},
      {{"LeftShift"}, Names{"LeftShift"}},
      {{"a", "LeftMeta", "RightAlt"}, Names{"LeftMeta", "RightAlt"}},  // "a" is not a key name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(normalized_keymap_chord(c.in), c.out);
  }
  EXPECT_TRUE(is_supported_key("Fn"));
  EXPECT_TRUE(is_supported_key("Disabled"));
  EXPECT_TRUE(is_supported_key("F24"));
  EXPECT_FALSE(is_supported_key(" A"));
  EXPECT_EQ(normalized_keymap_key(" A\t"), "A");
}

TEST(KeymapSemantics, ReadsRawBindings) {
  struct Case {
    const char* name;
    KeyboardRawBinding raw;
    std::optional<KeyboardAction> action;
  };
  const Case cases[] = {
      {"qv chord", Qv71640RawBinding{0x10, {0x03, 0x04}}, KeyboardAction::chord({"LeftControl", "LeftShift", "A"})},
      {"qv consumer", Qv71640RawBinding{0x20, {0xE9, 0x00}}, KeyboardAction::key("VolumeUp")},
      {"qv disabled", Qv71640RawBinding{0x00, {0x00, 0x00}}, KeyboardAction::disabled()},
      {"qv mouse", Qv71640RawBinding{0x40, {0x01, 0x00}}, std::nullopt},
      {"qv unknown usage", Qv71640RawBinding{0x10, {0x00, 0x32}}, std::nullopt},
      {"zmk key", ZmkRawBinding{1, 0x070004, 0}, KeyboardAction::key("A")},
      {"zmk right alt", ZmkRawBinding{1, 0x4007003E, 0}, KeyboardAction::chord({"RightAlt", "F5"})},
      {"zmk negative behavior", ZmkRawBinding{-1, 0x070004, 0}, std::nullopt},
      {"zmk second parameter", ZmkRawBinding{1, 0x070004, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(action_from_raw_binding(c.raw), c.action);
  }
}

TEST(KeymapSemantics, WritesActions) {
  struct Case {
    const char* name;
    KeyboardAction action;
    std::variant<Qv71640RawBinding, std::string> qv;
    std::variant<ZmkRawBinding, std::string> zmk;
  };
  constexpr std::int32_t kp = 7;
  constexpr std::int32_t none = 9;
  const Case cases[] = {
      {"key A", KeyboardAction::key("A"), Qv71640RawBinding{0x10, {0x00, 0x04}}, ZmkRawBinding{kp, 0x070004, 0}},
      {"consumer key", KeyboardAction::key("Mute"), Qv71640RawBinding{0x20, {0xE2, 0x00}},
       ZmkRawBinding{kp, 0x0C00E2, 0}},
      {"right-hand modifier", KeyboardAction::chord({"RightAlt", "F5"}), Qv71640RawBinding{0x10, {0x04, 0x3E}},
       ZmkRawBinding{kp, 0x4007003E, 0}},
      {"chord collapses to a special key", KeyboardAction::chord({"LeftShift", "Mute"}),
       Qv71640RawBinding{0x20, {0xE2, 0x00}}, ZmkRawBinding{kp, 0x0C00E2, 0}},
      {"chord of two keys writes the last", KeyboardAction::chord({"A", "B"}), Qv71640RawBinding{0x10, {0x00, 0x05}},
       ZmkRawBinding{kp, 0x070005, 0}},
      {"disabled", KeyboardAction::disabled(), Qv71640RawBinding{0x00, {0, 0}}, ZmkRawBinding{none, 0, 0}},
      {"Fn has no usage", KeyboardAction::key("Fn"), std::string("unsupported keymap key for QV71640 write: Fn"),
       std::string("unsupported keymap key for ZMK Studio write: Fn")},
      {"unknown chord", KeyboardAction::chord({"Hyper", "Super"}),
       std::string(R"(unsupported keymap chord for QV71640 write: ["Hyper", "Super"])"),
       std::string(R"(unsupported keymap chord for ZMK Studio write: ["Hyper", "Super"])")},
      {"consumer key behind modifiers", KeyboardAction::chord({"LeftShift", "Home", "Fn"}),
       std::string("unsupported keymap key for QV71640 write: Fn"),
       std::string("unsupported keymap key for ZMK Studio write: Fn")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto qv = qv71640_raw_binding_from_action(c.action);
    if (const auto* want = std::get_if<Qv71640RawBinding>(&c.qv)) {
      ASSERT_TRUE(qv) << qv.error();
      EXPECT_EQ(*qv, *want);
    } else {
      ASSERT_FALSE(qv);
      EXPECT_EQ(qv.error(), std::get<std::string>(c.qv));
    }
    const auto zmk = zmk_raw_binding_from_action(c.action, kp, none);
    if (const auto* want = std::get_if<ZmkRawBinding>(&c.zmk)) {
      ASSERT_TRUE(zmk) << zmk.error();
      EXPECT_EQ(*zmk, *want);
    } else {
      ASSERT_FALSE(zmk);
      EXPECT_EQ(zmk.error(), std::get<std::string>(c.zmk));
    }
  }
}

TEST(KeymapSemantics, RoundTripsEveryTableKey) {
  // Every key of the table written and read back gives the key again (both encodings).
  for (std::uint32_t page : {0x07u, 0x0Cu}) {
    for (std::uint32_t id = 0; id < 0x100; ++id) {
      const auto name = key_name_for_usage(page << 16 | id);
      if (!name) continue;
      SCOPED_TRACE(std::string(*name));
      const auto action = KeyboardAction::key(std::string(*name));
      auto qv = qv71640_raw_binding_from_action(action);
      ASSERT_TRUE(qv) << qv.error();
      EXPECT_EQ(action_from_raw_binding(*qv), action);
      auto zmk = zmk_raw_binding_from_action(action, 1, 2);
      ASSERT_TRUE(zmk) << zmk.error();
      EXPECT_EQ(action_from_raw_binding(*zmk), action);
    }
  }
}

}  // namespace
}  // namespace murmex_keyboard::semantic
