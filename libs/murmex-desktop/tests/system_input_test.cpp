// The key table, the modifier names and the messages of the key and hotkey grammar.
#include "murmex_desktop/system_input.h"

#include <gtest/gtest.h>

#include <string>

namespace app_lib::shortcut::system_input {
namespace {

TEST(SystemKeyTable, EveryNameGivesItsVirtualKey) {
  struct Case {
    std::string name;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {"A", 0x00}, {"S", 0x01}, {"D", 0x02}, {"F", 0x03}, {"H", 0x04}, {"G", 0x05}, {"Z", 0x06},
      {"X", 0x07}, {"C", 0x08}, {"V", 0x09}, {"B", 0x0B}, {"Q", 0x0C}, {"W", 0x0D}, {"E", 0x0E},
      {"R", 0x0F}, {"Y", 0x10}, {"T", 0x11}, {"O", 0x1F}, {"U", 0x20}, {"I", 0x22}, {"P", 0x23},
      {"L", 0x25}, {"J", 0x26}, {"K", 0x28}, {"N", 0x2D}, {"M", 0x2E},
      {"1", 0x12}, {"2", 0x13}, {"3", 0x14}, {"4", 0x15}, {"6", 0x16}, {"5", 0x17}, {"9", 0x19},
      {"7", 0x1A}, {"8", 0x1C}, {"0", 0x1D},
      {"'", 0x27}, {",", 0x2B}, {"-", 0x1B}, {".", 0x2F}, {"/", 0x2C}, {";", 0x29}, {"=", 0x18},
      {"[", 0x21}, {"\\", 0x2A}, {"]", 0x1E}, {"`", 0x32},
      {"QUOTE", 0x27}, {"COMMA", 0x2B}, {"MINUS", 0x1B}, {"PERIOD", 0x2F}, {"SLASH", 0x2C},
      {"SEMICOLON", 0x29}, {"EQUAL", 0x18}, {"BRACKETLEFT", 0x21}, {"BACKSLASH", 0x2A},
      {"BRACKETRIGHT", 0x1E}, {"BACKQUOTE", 0x32},
      {"KEYA", 0x00}, {"KEYQ", 0x0C}, {"KEYZ", 0x06}, {"DIGIT0", 0x1D}, {"DIGIT5", 0x17}, {"DIGIT9", 0x19},
      {"F1", 0x7A}, {"F2", 0x78}, {"F3", 0x63}, {"F4", 0x76}, {"F5", 0x60}, {"F6", 0x61}, {"F7", 0x62},
      {"F8", 0x64}, {"F9", 0x65}, {"F10", 0x6D}, {"F11", 0x67}, {"F12", 0x6F}, {"F13", 0x69},
      {"F14", 0x6B}, {"F15", 0x71}, {"F16", 0x6A}, {"F17", 0x40}, {"F18", 0x4F}, {"F19", 0x50},
      {"F20", 0x5A},
      {"UP", 0x7E}, {"ARROWUP", 0x7E}, {"DOWN", 0x7D}, {"ARROWDOWN", 0x7D}, {"LEFT", 0x7B},
      {"ARROWLEFT", 0x7B}, {"RIGHT", 0x7C}, {"ARROWRIGHT", 0x7C}, {"HOME", 0x73}, {"END", 0x77},
      {"PAGEUP", 0x74}, {"PAGEDOWN", 0x79}, {"TAB", 0x30}, {"SPACE", 0x31}, {"ENTER", 36},
      {"RETURN", 36}, {"BACKSPACE", 51}, {"DELETE", 117}, {"ESC", 0x35}, {"ESCAPE", 0x35},
      {"POWER", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_macos_physical_keycode(c.name), c.code);
  }
  // Upper-case names only; no separators inside names; keys outside the table.
  for (std::string name : {"a", "enter", "F0", "F21", "F100", "KEY1", "DIGITA", "PAGE UP", "PAGE_UP",
                           "INSERT", "CAPSLOCK", "HELP", "FN", "+", "", "KEYAA", "F01"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_macos_physical_keycode(name), std::nullopt);
  }
}

TEST(SystemModifiers, AcceptedNamesFlagsAndKeys) {
  struct Case {
    std::vector<std::string> names;
    SystemModifier modifier;
    std::string_view debug;
    std::uint16_t code;
    std::uint64_t flags;
  };
  const std::vector<Case> cases = {
      // Command is Control on Linux; the Cmd-or-Ctrl names are Control; Super stays Super.
      {{"CMD", "command"}, SystemModifier::Cmd, "Cmd", 59, 0x40001},
      {{"LeftCmd", "CMDLEFT", "LEFTCOMMAND", "COMMANDLEFT"}, SystemModifier::LeftCmd, "LeftCmd", 59, 0x40001},
      {{"RightCmd", "CMDRIGHT", "RIGHTCOMMAND", "COMMANDRIGHT"}, SystemModifier::RightCmd, "RightCmd", 62, 0x42000},
      {{"Ctrl", "CONTROL", "CmdOrCtrl", "CMDORCONTROL", "CommandOrCtrl", "COMMANDORCONTROL"}, SystemModifier::Ctrl,
       "Ctrl", 59, 0x40001},
      {{"Super", "super"}, SystemModifier::Super, "Super", 55, 0x100008},
      {{"LEFTSUPER", "SUPERLEFT"}, SystemModifier::LeftSuper, "LeftSuper", 55, 0x100008},
      {{"RIGHTSUPER", "SuperRight"}, SystemModifier::RightSuper, "RightSuper", 54, 0x100010},
      {{"LEFTCTRL", "CTRLLEFT", "LEFTCONTROL", "CONTROLLEFT"}, SystemModifier::LeftCtrl, "LeftCtrl", 59, 0x40001},
      {{"RIGHTCTRL", "CTRLRIGHT", "RIGHTCONTROL", "CONTROLRIGHT"}, SystemModifier::RightCtrl, "RightCtrl", 62,
       0x42000},
      {{"Alt", "OPTION"}, SystemModifier::Alt, "Alt", 58, 0x80020},
      {{"LEFTALT", "ALTLEFT", "LEFTOPTION", "OPTIONLEFT"}, SystemModifier::LeftAlt, "LeftAlt", 58, 0x80020},
      {{"RIGHTALT", "ALTRIGHT", "RIGHTOPTION", "OPTIONRIGHT"}, SystemModifier::RightAlt, "RightAlt", 61, 0x80040},
      {{"shift", "\xC5\xBFhift"}, SystemModifier::Shift, "Shift", 56, 0x20002},
      {{"LEFTSHIFT", "SHIFTLEFT"}, SystemModifier::LeftShift, "LeftShift", 56, 0x20002},
      {{"RightShift", "SHIFTRIGHT"}, SystemModifier::RightShift, "RightShift", 60, 0x20004},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modifier_name(c.modifier), c.debug);
    EXPECT_EQ(modifier_keycode(c.modifier), c.code);
    EXPECT_EQ(modifier_flags(c.modifier), c.flags);
    for (const auto& name : c.names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(parse_system_modifier(name), c.modifier);
      auto key = parse_system_key(name);
      ASSERT_TRUE(key) << key.error();
      EXPECT_EQ(keycode_of(*key), c.code);
    }
  }
  for (std::string name : {"Meta", "Win", "Opt", "Fn", " Cmd", "Hyper"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_system_modifier(name), std::nullopt);
  }
}

TEST(NormalizeSystemKey, ResultsAndMessages) {
  struct Case {
    std::string in;
    base::Result<std::string> out;
  };
  const std::vector<Case> cases = {
      {"  enter  ", "enter"},
      {"a", "a"},
      {"Esc", "Esc"},
      {"RightShift", "RightShift"},
      {"\xC4\xB1", "\xC4\xB1"},  // dotless i upper-cases to I
      {"Cmd+C", std::unexpected("Key event must target one key; use multiple key_event steps for combinations")},
      {"", std::unexpected("Key cannot be empty")},
      {"   ", std::unexpected("Key cannot be empty")},
      {"en\tter", std::unexpected("Key contains an invalid control character")},
      {"a\x7f", std::unexpected("Key contains an invalid control character")},
      {"a\xC2\x85" "b", std::unexpected("Key contains an invalid control character")},
      {" Page Up ", std::unexpected("Unsupported system hotkey key: Page Up")},
      {"Foo", std::unexpected("Unsupported system hotkey key: Foo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_system_key(c.in), c.out);
  }
  // Case-folded names reach the same key.
  EXPECT_EQ(keycode_of(*parse_system_key("a")), keycode_of(*parse_system_key("A")));
  EXPECT_EQ(keycode_of(*parse_system_key("Delete")), 117);
  EXPECT_EQ(keycode_of(*parse_system_key("Backspace")), 51);
}

TEST(NormalizeSystemHotkey, ResultsAndMessages) {
  struct Case {
    std::string in;
    base::Result<std::string> out;
  };
  const std::vector<Case> cases = {
      {"Ctrl+Shift+Cmd+4", "Ctrl+Shift+Cmd+4"},
      {"  Cmd + Shift+Space ", "Cmd + Shift+Space"},
      {"RightCmd", "RightCmd"},
      {"Enter", "Enter"},
      {"Cmd+Shift", "Cmd+Shift"},
      {"cmd+=", "cmd+="},
      {"", std::unexpected("Shortcut cannot be empty")},
      {" \t ", std::unexpected("Shortcut cannot be empty")},
      {"Cmd+\nJ", std::unexpected("Shortcut contains an invalid control character")},
      {"Cmd+", std::unexpected("Invalid shortcut: empty token in Cmd+")},
      {"+J", std::unexpected("Invalid shortcut: empty token in +J")},
      {"Cmd++J", std::unexpected("Invalid shortcut: empty token in Cmd++J")},
      {"K+Cmd", std::unexpected("Invalid shortcut: modifiers must precede key in K+Cmd")},
      {"Cmd+K+L", std::unexpected("Invalid shortcut: modifiers must precede key in Cmd+K+L")},
      {"Cmd+K+", std::unexpected("Invalid shortcut: empty token in Cmd+K+")},
      {"Cmd+Foo", std::unexpected("Unsupported system hotkey key: Foo")},
      {"Cmd+ Page Up", std::unexpected("Unsupported system hotkey key: Page Up")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_system_hotkey(c.in), c.out);
  }
}

TEST(KeyNameCase, FullUpperCaseOfLettersThatBecomeAscii) {
  EXPECT_EQ(upper_key_name("pageUp"), "PAGEUP");
  EXPECT_EQ(upper_key_name("\xC3\x9F\xC4\xB1\xC5\xBF\xEF\xAC\x81"), "SSISFI");
  EXPECT_EQ(upper_key_name("\xC3\xA9"), "\xC3\xA9");  // kept: its upper case is not ASCII
}

TEST(ParseSystemShortcut, KeepsModifierOrderAndRepeats) {
  auto parsed = parse_system_shortcut("Shift + Cmd+Shift+j");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->modifiers,
            (std::vector{SystemModifier::Shift, SystemModifier::Cmd, SystemModifier::Shift}));
  ASSERT_TRUE(parsed->key);
  EXPECT_EQ(keycode_of(*parsed->key), 0x26);
  auto modifiers_only = parse_system_shortcut("Cmd+Shift");
  ASSERT_TRUE(modifiers_only);
  EXPECT_FALSE(modifiers_only->key);
}

}  // namespace
}  // namespace app_lib::shortcut::system_input
