// Key actions, bindings, lighting and the device configuration: their JSON forms and the
// normalisation tables.
#include <gtest/gtest.h>

#include "app_lib/murmex_devices/model.h"

namespace app_lib::murmex_devices::model {
namespace {

using Kind = MurmexKeyAction::Kind;
using base::json::decode;
using base::json::encode;

MurmexKeyAction key(std::string name) { return MurmexKeyAction::key(std::move(name)); }
MurmexKeyAction chord(std::vector<std::string> names) { return MurmexKeyAction::chord(std::move(names)); }

TEST(MurmexKeyActionJson, ReadsEveryFormAndWritesTypeThenValue) {
  struct Case {
    const char* json;
    MurmexKeyAction want;
  };
  for (const Case& c : {Case{R"({"type":"disabled","value":null})", MurmexKeyAction::disabled()},
                        Case{R"({"type":"disabled"})", MurmexKeyAction::disabled()},
                        Case{R"({"value":"A","type":"key","extra":1})", key("A")},
                        Case{R"(["chord",["LeftShift","A"]])", chord({"LeftShift", "A"})},
                        Case{R"(["activate",null])", MurmexKeyAction::of(Kind::Activate)},
                        Case{R"({"type":"cancel"})", MurmexKeyAction::of(Kind::Cancel)}}) {
    SCOPED_TRACE(c.json);
    auto read = decode<MurmexKeyAction>(c.json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.want);
  }
  EXPECT_EQ(encode(MurmexKeyAction::disabled()), R"({"type":"disabled"})");
  EXPECT_EQ(encode(key("F13")), R"({"type":"key","value":"F13"})");
  EXPECT_EQ(encode(chord({"LeftControl", "A"})), R"({"type":"chord","value":["LeftControl","A"]})");

  EXPECT_EQ(decode<MurmexKeyAction>(R"({"value":"A"})").error(), "missing field `type`");
  EXPECT_EQ(decode<MurmexKeyAction>(R"({"type":"key"})").error(), "missing field `value`");
  EXPECT_EQ(decode<MurmexKeyAction>(R"({"type":"chord","value":null})").error(), "missing field `value`");
  EXPECT_NE(decode<MurmexKeyAction>(R"({"type":"macro"})").error().find("unknown variant `macro`"), std::string::npos);
  auto binding = decode<MurmexKeyBinding>(R"({"action":{"type":"key","value":"B"},"keyIndex":2})");
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(encode(*binding), R"({"keyIndex":2,"action":{"type":"key","value":"B"}})");
  EXPECT_FALSE(decode<MurmexKeyBinding>(R"({"keyIndex":2})"));
}

TEST(NormalizeKeymapAction, Table) {
  struct Case {
    const char* name;
    MurmexKeyAction in;
    std::optional<MurmexKeyAction> want;
  };
  const Case cases[] = {
      {"padded key", key("  F14 "), key("F14")},
      {"unknown key", key("a"), std::nullopt},
      {"modifiers in canonical order, last other key", chord({"LeftShift", "LeftControl", "A", "B"}),
       chord({"LeftControl", "LeftShift", "B"})},
      {"single-key-only wins", chord({"LeftMeta", "Mute", "C"}), key("Mute")},
      {"last single-key-only wins", chord({"Fn", "VolumeUp"}), key("VolumeUp")},
      {"one modifier", chord({"LeftControl"}), key("LeftControl")},
      {"repeated key", chord({"A", "A"}), key("A")},
      {"nothing known", chord({"x", "y"}), std::nullopt},
      {"disabled key", key("Disabled"), MurmexKeyAction::disabled()},
      {"disabled chord", chord({"Disabled"}), MurmexKeyAction::disabled()},
      {"disabled dropped", chord({"Disabled", "A"}), key("A")},
      {"unknown names dropped one by one", chord({"LeftAlt", "nope", "Z"}), chord({"LeftAlt", "Z"})},
      {"control pad action", MurmexKeyAction::of(Kind::Confirm), std::nullopt},
      {"disabled", MurmexKeyAction::disabled(), MurmexKeyAction::disabled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_keymap_action(c.in), c.want);
  }
}

TEST(NormalizeBindings, ConfigurationTakesTheFirstValidBindingAndDefaultsTheRest) {
  auto zmk = normalize_bindings(kZmkModelId, MurmexKeyMode::Keymap, {});
  EXPECT_EQ(zmk, (std::vector<MurmexKeyBinding>{{0, key("F13")}, {1, key("F14")}, {2, key("F15")}}));
  auto qv = normalize_bindings(kQv71640ModelId, MurmexKeyMode::Keymap, {{90, key("A")}});
  ASSERT_EQ(qv.size(), 82u);
  EXPECT_EQ(qv[3], (MurmexKeyBinding{3, MurmexKeyAction::disabled()}));
  EXPECT_EQ(qv[81], (MurmexKeyBinding{81, MurmexKeyAction::disabled()}));

  auto pad = normalize_bindings("Other", MurmexKeyMode::ControlPad,
                                {{1, key("A")}, {0, MurmexKeyAction::disabled()}, {0, MurmexKeyAction::of(Kind::Cancel)}});
  EXPECT_EQ(pad, (std::vector<MurmexKeyBinding>{{0, MurmexKeyAction::disabled()},
                                                {1, MurmexKeyAction::of(Kind::Confirm)},
                                                {2, MurmexKeyAction::of(Kind::Cancel)}}));
  // An invalid first binding falls back to the default even when a later one is valid.
  auto first = normalize_bindings(kZmkModelId, MurmexKeyMode::Keymap, {{0, key("bad")}, {0, key("A")}});
  EXPECT_EQ(first[0].action, key("F13"));
}

TEST(NormalizeBindings, DeviceWriteTakesTheLastBindingAndChecksEachOne) {
  auto written = normalize_keymap_write_bindings(kZmkModelId, 99, {{2, key("A")}, {0, key("B")}, {0, key("C")}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (std::vector<MurmexKeyBinding>{{0, key("C")}, {2, key("A")}}));
  EXPECT_EQ(normalize_keymap_write_bindings(kZmkModelId, 99, {{3, key("A")}}).error(),
            "Murmex key index out of range: 3 >= 3");
  EXPECT_EQ(normalize_keymap_write_bindings("Other", 5, {{5, key("A")}}).error(), "Murmex key index out of range: 5 >= 5");
  EXPECT_EQ(normalize_keymap_write_bindings(kQv71640ModelId, 3, {{40, key("a")}}).error(),
            "unsupported Murmex keymap action for key 40");
  EXPECT_EQ(normalize_keymap_write_bindings(kZmkModelId, 3, {{1, MurmexKeyAction::of(Kind::Activate)}}).error(),
            "unsupported Murmex keymap action for key 1");
}

TEST(HexColor, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"  #A0b1C2 ", "#a0b1c2"}, Case{"#abc", std::nullopt}, Case{"0a0b1c2", std::nullopt},
                        Case{"#a0b1cg", std::nullopt}, Case{"#a0b1\xc3\xa9", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_hex_color(c.in), c.want);
  }
}

TEST(Lighting, ReadsDefaultsAndNormalises) {
  auto read = decode<MurmexLightingConfig>(R"({"mode":"pet_state","brightness":250,"effect":25,
      "previewFlashSpeed":9,"previewFlashCount":3,"previewFlashDurationSeconds":4,
      "petStateColors":[{"state":"busy","color":"#ABCDEF"},{"state":"busy","color":"#000000"}],
      "keyColors":[{"keyIndex":5,"staticColor":"#111111"},{"keyIndex":1,"staticColor":"bad"},
                   {"keyIndex":0,"staticColor":"#222222","petStateColors":[{"state":"idle","color":"#333333"}]}]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->static_color, "#20c8bd");
  EXPECT_EQ(read->preview_flash_count, 3u);

  auto three = normalize_lighting(*read, 3);
  EXPECT_EQ(three.mode, MurmexLightingMode::Static);
  EXPECT_EQ(three.brightness, 100);
  EXPECT_EQ(three.effect, std::nullopt);
  EXPECT_EQ(three.preview_flash_speed, 2);
  EXPECT_EQ(three.pet_state_colors,
            (std::vector<MurmexPetStateColor>{{PetState::kIdle, "#20c8bd"},
                                              {PetState::kListening, "#f59e0b"},
                                              {PetState::kBusy, "#abcdef"},
                                              {PetState::kPending, "#f59e0b"}}));
  ASSERT_EQ(three.key_colors.size(), 3u);  // key 5 is beyond the 3-key model
  EXPECT_EQ(three.key_colors[0].static_color, "#222222");
  EXPECT_EQ(three.key_colors[0].pet_state_colors[0].color, "#333333");
  EXPECT_EQ(three.key_colors[0].pet_state_colors[2].color, "#abcdef");  // busy from the global list
  EXPECT_EQ(three.key_colors[1].static_color, "#ffd700");
  EXPECT_EQ(three.key_colors[2].static_color, "#cc0000");
  EXPECT_EQ(encode(three).find("effect"), std::string::npos);
  EXPECT_EQ(encode(three).find("previewFlashCount"), std::string::npos);

  auto many = normalize_lighting(*read, 82);
  ASSERT_EQ(many.key_colors.size(), 4u);
  EXPECT_EQ(many.key_colors[3].key_index, 5);

  auto invalid_first = normalize_lighting(
      *decode<MurmexLightingConfig>(R"({"mode":"off","brightness":1,"effect":18,
          "petStateColors":[{"state":"busy","color":"nope"},{"state":"busy","color":"#000000"}],
          "keyColors":[{"keyIndex":7,"staticColor":null}]})"),
      82);
  EXPECT_EQ(invalid_first.pet_state_colors[2].color, "#f8fafc");
  EXPECT_EQ(invalid_first.effect, 18);
  EXPECT_EQ(invalid_first.key_colors.back().static_color, "#20c8bd");  // key 7: the static colour

  auto minimal = decode<MurmexLightingConfig>(R"({"mode":"static","brightness":80})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->key_colors.empty());
  EXPECT_EQ(minimal->pet_state_colors, default_pet_state_colors());
  EXPECT_EQ(normalize_lighting(*minimal, 3), MurmexLightingConfig{});
  EXPECT_EQ(encode(MurmexLightingConfig{}).rfind(R"({"mode":"static","brightness":80,"staticColor":"#20c8bd",)", 0), 0u);
}

TEST(Lighting, IntentFollowsTheMode) {
  MurmexDeviceConfig config;
  config.lighting.mode = MurmexLightingMode::Off;
  auto off = lighting_intent(config, PetState::kBusy);
  ASSERT_EQ(off.keys.size(), 3u);
  for (const auto& k : off.keys) EXPECT_EQ(k, (MurmexKeyLight{k.key_index, "#000000", MurmexKeyLightEffect::Off}));
  config.lighting.mode = MurmexLightingMode::Blink;
  EXPECT_EQ(lighting_intent(config, PetState::kIdle).keys[1],
            (MurmexKeyLight{1, "#ffd700", MurmexKeyLightEffect::Blink}));
  config.lighting.mode = MurmexLightingMode::PetState;
  config.model_id = std::string(kQv71640ModelId);
  auto pet = lighting_intent(config, PetState::kPending);
  EXPECT_EQ(pet.mode, MurmexLightingMode::Static);
  ASSERT_EQ(pet.keys.size(), 82u);
  EXPECT_EQ(pet.keys[40], (MurmexKeyLight{40, "#20c8bd", MurmexKeyLightEffect::Solid}));
  EXPECT_EQ(encode(pet).rfind(R"({"mode":"static","brightness":80,"petState":"pending","keys":[{"keyIndex":0,)", 0), 0u);
}

TEST(DeviceConfig, NormalisesWhatIsSaved) {
  EXPECT_EQ(normalize_config(MurmexDeviceConfig{}), MurmexDeviceConfig{});
  auto read = decode<MurmexDeviceConfig>(R"({"enabled":true,"selectedDeviceId":"  ","product":"","modelId":"   ",
      "keyMode":"keymap","keyBindings":[],"lighting":{"mode":"pet_state","brightness":250}})");
  ASSERT_TRUE(read) << read.error();
  auto config = normalize_config(*read);
  EXPECT_EQ(config.product, "Murmex");
  EXPECT_EQ(config.model_id, "Murmex-ZMK");
  EXPECT_EQ(config.selected_device_id, std::nullopt);
  EXPECT_EQ(config.key_bindings, default_bindings_for_mode(MurmexKeyMode::Keymap, 3));
  EXPECT_EQ(config.lighting.mode, MurmexLightingMode::Static);
  EXPECT_EQ(config.lighting.brightness, 100);
  EXPECT_EQ(config.lighting.key_colors, MurmexLightingConfig{}.key_colors);
  EXPECT_EQ(encode(config).rfind(R"({"enabled":true,"selectedDeviceId":null,"product":"Murmex",)", 0), 0u);

  config.model_id = std::string(kQv71640ModelId);
  config.key_bindings.push_back({50, key("B")});
  config = normalize_config(config);
  ASSERT_EQ(config.key_bindings.size(), 82u);
  EXPECT_EQ(config.key_bindings[50].action, key("B"));
  config.model_id = std::string(kZmkModelId);
  EXPECT_EQ(normalize_config(config).key_bindings.size(), 3u);

  EXPECT_FALSE(decode<MurmexDeviceConfig>(R"({"modelId":"x","keyMode":"keymap","keyBindings":[],
      "lighting":{"mode":"static","brightness":1}})"));
  auto no_product = decode<MurmexDeviceConfig>(R"({"enabled":false,"modelId":"x","keyMode":"control_pad",
      "keyBindings":[],"lighting":{"mode":"static","brightness":1}})");
  ASSERT_TRUE(no_product) << no_product.error();
  EXPECT_EQ(no_product->product, "Murmex");
}

}  // namespace
}  // namespace app_lib::murmex_devices::model
