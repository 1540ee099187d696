#include "app_lib/software_remap/config.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace app_lib::software_remap::config_test {
namespace {

SoftwareRemapRule chord_rule(std::string id, std::string source, std::string target, bool enabled = true) {
  return {std::move(id), enabled, std::move(source), std::move(target), std::nullopt};
}

SoftwareRemapRule macro_rule(std::string id, std::string source, std::vector<SoftwareMacroStep> steps,
                             std::string target = "") {
  return {std::move(id), true, std::move(source), std::move(target), SoftwareMacro{std::move(steps)}};
}

std::vector<SoftwareMacroStep> steps_of(std::size_t n, std::uint64_t delay) {
  return std::vector<SoftwareMacroStep>(n, SoftwareMacroStep{"cmd+k", delay});
}

shortcut::ShortcutAction action(std::string id, std::string shortcut) {
  shortcut::ShortcutAction a;
  a.id = std::move(id);
  a.shortcut = std::move(shortcut);
  return a;
}

TEST(SoftwareRemapConfig, ReadsMissingFieldsWithTheirDefaults) {
  auto config = base::json::decode<SoftwareRemapConfig>(
      R"({"rules":[{"id":"r1","sourceKey":"F13","extra":1},{"id":"r2","enabled":false,"sourceKey":"F14",
          "macro":{"steps":[{"shortcut":"Cmd+C","delayAfterMs":5}]}}]})");
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->rules.size(), 2u);
  EXPECT_TRUE(config->rules[0].enabled);
  EXPECT_EQ(config->rules[0].target_shortcut, "");
  EXPECT_FALSE(config->rules[0].macro);
  EXPECT_EQ(config->rules[1].macro->steps, (std::vector<SoftwareMacroStep>{{"Cmd+C", 5}}));
  EXPECT_EQ(base::json::encode(config->rules[0]),
            R"({"id":"r1","enabled":true,"sourceKey":"F13","targetShortcut":""})");
  EXPECT_TRUE(base::json::decode<SoftwareRemapConfig>("{}"));
  EXPECT_FALSE(base::json::decode<SoftwareMacroStep>(R"({"shortcut":"K"})"));
}

TEST(SoftwareRemapConfig, KeyTokensAndTargetTexts) {
  struct Case {
    const char* text;
    bool target;  // normalise as a target chord text instead of a key token
    base::Result<std::string> want;
  };
  const Case cases[] = {
      {" return ", false, "ENTER"},
      {"keyq", false, "Q"},
      {"Up", false, "ARROWUP"},
      {"esc", false, "ESCAPE"},
      {"digit1", false, "DIGIT1"},
      {"Cmd", false, std::unexpected("Modifier-only source keys are not supported: Cmd")},
      {"LeftShift", false, std::unexpected("Unsupported software remap key: LeftShift")},
      {"", false, std::unexpected("Key cannot be empty")},
      {"A+B", false, std::unexpected("Key event must target one key; use multiple key_event steps for combinations")},
      {"cmd + shift+k", true, "Cmd+Shift+K"},
      {"ctrl+return", true, "Ctrl+ENTER"},
      {"command+cmd+option+k", true, "Cmd+Alt+K"},
      {"K+Cmd", true, std::unexpected("Invalid shortcut: modifiers must precede key in K+Cmd")},
      {"Cmd+K+L", true, std::unexpected("Invalid shortcut: modifiers must precede key in Cmd+K+L")},
      {"Cmd+Shift", true, std::unexpected("Software remap target is missing a key: Cmd+Shift")},
      {"LeftCmd+K", true, std::unexpected("Unsupported software remap key: LeftCmd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.target ? normalize_target_shortcut(c.text) : normalize_key_token(c.text), c.want);
  }
}

TEST(SoftwareRemapConfig, ChordParsingLetsTheLastKeyPartDecide) {
  EXPECT_EQ(parse_target_chord("Fn+F1"), (RemapChord{{}, 122}));
  EXPECT_EQ(parse_target_chord("F1+Fn"), std::unexpected(std::string("Unsupported software remap target: F1+Fn")));
  EXPECT_EQ(parse_target_chord("Shift+cmd+Shift+c"), (RemapChord{{56, 55}, 8}));
  EXPECT_EQ(parse_target_chord("ctrl+alt+space"), (RemapChord{{59, 58}, 49}));
  EXPECT_FALSE(parse_target_chord("Cmd"));
}

TEST(SoftwareRemapConfig, MacroStepLimits) {
  struct Case {
    const char* name;
    std::vector<SoftwareMacroStep> steps;
    base::Status want;
  };
  const Case cases[] = {
      {"none", {}, std::unexpected("must contain between 1 and 20 steps")},
      {"21 steps", steps_of(21, 0), std::unexpected("must contain between 1 and 20 steps")},
      {"20 steps at 5000 ms", steps_of(20, 5000), {}},
      {"5001 ms", steps_of(1, 5001), std::unexpected("delay cannot exceed 5000 ms")},
      {"bad chord", {{"Cmd+Shift", 0}}, std::unexpected("Software remap target is missing a key: Cmd+Shift")},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_software_macro_steps(c.steps), c.want);
  }
  auto steps = steps_of(1, 10);
  ASSERT_TRUE(normalize_software_macro_steps(steps));
  EXPECT_EQ(steps[0].shortcut, "Cmd+K");
}

TEST(SoftwareRemapConfig, NormalizeConfigRefusesTheFirstInvalidRule) {
  struct Case {
    const char* name;
    std::vector<SoftwareRemapRule> rules;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"blank id", {chord_rule("  ", "F13", "K")}, "Software remap rule id cannot be empty"},
      {"duplicate id with blanks", {chord_rule("r1", "F13", "K", false), chord_rule(" r1 ", "F14", "K")},
       "Duplicate software remap rule id: r1"},
      {"modifier source", {chord_rule("r1", "Cmd", "K")}, "Modifier-only source keys are not supported: Cmd"},
      {"sided modifier source", {chord_rule("r1", "LeftShift", "K")}, "Unsupported software remap key: LeftShift"},
      {"one key two spellings", {chord_rule("r1", "Return", "K"), chord_rule("r2", "enter", "L")},
       "Software remap source ENTER is already owned by rule r1"},
      {"one of them disabled", {chord_rule("r1", "Return", "K", false), chord_rule("r2", "enter", "L")}, ""},
      {"unchanged key", {chord_rule("r1", "F13", "f13")}, "Software remap F13 must change the source key"},
      {"shifted same key", {chord_rule("r1", "F13", "Shift+F13")}, ""},
      {"macro and target", {macro_rule("r1", "F13", steps_of(1, 0), "K")},
       "Software macro rule r1 cannot also define targetShortcut"},
      {"macro and blank target", {macro_rule("r1", "F13", steps_of(1, 0), "   ")}, ""},
      {"macro too slow", {macro_rule("r1", "F13", steps_of(1, 5001))}, "Software macro r1 delay cannot exceed 5000 ms"},
      {"macro empty", {macro_rule("r1", "F13", {})}, "Software macro r1 must contain between 1 and 20 steps"},
      {"missing target", {chord_rule("r1", "F13", "")}, "Shortcut cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_config({c.rules});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(c.error));
    }
  }
}

TEST(SoftwareRemapConfig, NormalizedConfigAndParsedRules) {
  auto r = normalize_config({{chord_rule(" a ", "f13", "cmd+c"), chord_rule("b", "keyq", "K", false),
                              macro_rule("c", "esc", {{"shift+k", 100}, {"Return", 0}})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->config.rules[0], chord_rule("a", "F13", "Cmd+C"));
  EXPECT_EQ(r->config.rules[1], chord_rule("b", "Q", "K", false));
  EXPECT_EQ(r->config.rules[2].macro->steps, (std::vector<SoftwareMacroStep>{{"Shift+K", 100}, {"ENTER", 0}}));
  ASSERT_EQ(r->parsed.size(), 2u);  // the disabled rule parses nothing
  EXPECT_EQ(r->parsed[0], (ParsedRemapRule{"a", "F13", RemapChord{{55}, 8}, 105}));
  EXPECT_EQ(r->parsed[1], (ParsedRemapRule{"c", "ESCAPE",
                                           std::vector<ParsedMacroStep>{{{{56}, 40}, 100}, {{{}, 36}, 0}}, 53}));
}

TEST(SoftwareRemapConfig, OwnedMainKeysConflictWithShortcutActions) {
  const std::vector rules{chord_rule("r1", "space", "K"), chord_rule("r2", "F13", "K"),
                          chord_rule("r3", "F14", "K", false), chord_rule("r4", "Cmd", "K")};
  const std::vector actions{action("a1", "F14"), action("a2", "Cmd+Space"), action("a3", "Cmd+Shift+F13")};
  EXPECT_EQ(shortcut_primary_key("Cmd+Shift+f13"), "F13");
  EXPECT_EQ(shortcut_primary_key("Cmd+Shift"), std::nullopt);
  EXPECT_EQ(shortcut_action_conflict(rules, actions),
            "Source key SPACE is already used by shortcut action a2 (Cmd+Space)");
  EXPECT_EQ(shortcut_action_conflict(rules, {}), std::nullopt);
  EXPECT_EQ(shortcut_action_conflict(std::vector{rules[2]}, actions), std::nullopt);
  auto kept = filter_shortcut_conflicts(rules, actions);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "a1");
}

}  // namespace
}  // namespace app_lib::software_remap::config_test
