// Key names, the hotkey grammar and the macOS virtual key table.
#include "murmex_desktop/system_input.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace app_lib::shortcut::system_input {
namespace {

struct ModifierInfo {
  SystemModifier modifier;
  std::string_view name;
  std::uint16_t keycode;
  std::uint64_t flags;
  std::array<std::string_view, 7> names;
};

// kVK_Command 55, kVK_RightCommand 54, kVK_Control 59, kVK_RightControl 62,
// kVK_Option 58, kVK_RightOption 61, kVK_Shift 56, kVK_RightShift 60. Flags: the
// device-independent mask joined with the left or right device bit.
//
// On Linux the chords applications understand use Control where macOS uses Command:
// Command and the Cmd-or-Ctrl names are Control there, and Super (the key the
// Command codes reach on a Linux keyboard) is a modifier of its own.
#if defined(__linux__)
constexpr std::array<ModifierInfo, 15> kModifiers{{
    {SystemModifier::Cmd, "Cmd", 59, 0x40001, {"CMD", "COMMAND"}},
    {SystemModifier::LeftCmd, "LeftCmd", 59, 0x40001, {"LEFTCMD", "CMDLEFT", "LEFTCOMMAND", "COMMANDLEFT"}},
    {SystemModifier::RightCmd, "RightCmd", 62, 0x42000, {"RIGHTCMD", "CMDRIGHT", "RIGHTCOMMAND", "COMMANDRIGHT"}},
    {SystemModifier::Ctrl, "Ctrl", 59, 0x40001,
     {"CTRL", "CONTROL", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL"}},
#else
constexpr std::array<ModifierInfo, 15> kModifiers{{
    {SystemModifier::Cmd, "Cmd", 55, 0x100008,
     {"CMD", "COMMAND", "SUPER", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL"}},
    {SystemModifier::LeftCmd, "LeftCmd", 55, 0x100008,
     {"LEFTCMD", "CMDLEFT", "LEFTCOMMAND", "COMMANDLEFT", "LEFTSUPER", "SUPERLEFT"}},
    {SystemModifier::RightCmd, "RightCmd", 54, 0x100010,
     {"RIGHTCMD", "CMDRIGHT", "RIGHTCOMMAND", "COMMANDRIGHT", "RIGHTSUPER", "SUPERRIGHT"}},
    {SystemModifier::Ctrl, "Ctrl", 59, 0x40001, {"CTRL", "CONTROL"}},
#endif
    {SystemModifier::LeftCtrl, "LeftCtrl", 59, 0x40001, {"LEFTCTRL", "CTRLLEFT", "LEFTCONTROL", "CONTROLLEFT"}},
    {SystemModifier::RightCtrl, "RightCtrl", 62, 0x42000,
     {"RIGHTCTRL", "CTRLRIGHT", "RIGHTCONTROL", "CONTROLRIGHT"}},
    {SystemModifier::Alt, "Alt", 58, 0x80020, {"ALT", "OPTION"}},
    {SystemModifier::LeftAlt, "LeftAlt", 58, 0x80020, {"LEFTALT", "ALTLEFT", "LEFTOPTION", "OPTIONLEFT"}},
    {SystemModifier::RightAlt, "RightAlt", 61, 0x80040, {"RIGHTALT", "ALTRIGHT", "RIGHTOPTION", "OPTIONRIGHT"}},
    {SystemModifier::Shift, "Shift", 56, 0x20002, {"SHIFT"}},
    {SystemModifier::LeftShift, "LeftShift", 56, 0x20002, {"LEFTSHIFT", "SHIFTLEFT"}},
    {SystemModifier::RightShift, "RightShift", 60, 0x20004, {"RIGHTSHIFT", "SHIFTRIGHT"}},
#if defined(__linux__)
    {SystemModifier::Super, "Super", 55, 0x100008, {"SUPER"}},
    {SystemModifier::LeftSuper, "LeftSuper", 55, 0x100008, {"LEFTSUPER", "SUPERLEFT"}},
    {SystemModifier::RightSuper, "RightSuper", 54, 0x100010, {"RIGHTSUPER", "SUPERRIGHT"}},
#else
    // Super is Command's other name here; these entries are never parsed.
    {SystemModifier::Super, "Super", 55, 0x100008, {}},
    {SystemModifier::LeftSuper, "LeftSuper", 55, 0x100008, {}},
    {SystemModifier::RightSuper, "RightSuper", 54, 0x100010, {}},
#endif
}};

const ModifierInfo& info(SystemModifier m) { return kModifiers[static_cast<std::size_t>(m)]; }

// macOS virtual key codes (the published kVK_ANSI_* constants of the ANSI layout).
constexpr std::array<std::uint16_t, 26> kLetters{
    0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E,  // A..M
    0x2D, 0x1F, 0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06,  // N..Z
};
constexpr std::array<std::uint16_t, 10> kDigits{0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19};

struct Punct {
  char c;
  std::string_view name;
  std::uint16_t code;
};
constexpr std::array<Punct, 11> kPunctuation{{
    {'\'', "QUOTE", 0x27}, {',', "COMMA", 0x2B}, {'-', "MINUS", 0x1B}, {'.', "PERIOD", 0x2F},
    {'/', "SLASH", 0x2C}, {';', "SEMICOLON", 0x29}, {'=', "EQUAL", 0x18}, {'[', "BRACKETLEFT", 0x21},
    {'\\', "BACKSLASH", 0x2A}, {']', "BRACKETRIGHT", 0x1E}, {'`', "BACKQUOTE", 0x32},
}};

// kVK_F1 .. kVK_F20.
constexpr std::array<std::uint16_t, 20> kFunctionKeys{
    0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D,
    0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A,
};

struct Named {
  std::string_view name;
  std::uint16_t code;
};
constexpr std::array<Named, 19> kNamedKeys{{
    {"UP", 0x7E}, {"ARROWUP", 0x7E}, {"DOWN", 0x7D}, {"ARROWDOWN", 0x7D},
    {"LEFT", 0x7B}, {"ARROWLEFT", 0x7B}, {"RIGHT", 0x7C}, {"ARROWRIGHT", 0x7C},
    {"HOME", 0x73}, {"END", 0x77}, {"PAGEUP", 0x74}, {"PAGEDOWN", 0x79},
    {"TAB", 0x30}, {"SPACE", 0x31},
    {"ENTER", 0x24}, {"RETURN", 0x24},  // the main Return key, not keypad Enter
    {"BACKSPACE", 0x33},                // kVK_Delete
    {"DELETE", 0x75},                   // kVK_ForwardDelete
    {"POWER", 127},                     // no kVK constant
}};

constexpr std::uint16_t kEscape = 0x35;

// True when the text holds U+0000..U+001F, U+007F or U+0080..U+009F (C2 80..C2 9F).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view modifier_name(SystemModifier modifier) noexcept { return info(modifier).name; }
std::uint16_t modifier_keycode(SystemModifier modifier) noexcept { return info(modifier).keycode; }
std::uint64_t modifier_flags(SystemModifier modifier) noexcept { return info(modifier).flags; }

std::uint16_t keycode_of(const SynthesisKey& key) noexcept {
  if (const auto* m = std::get_if<SystemModifier>(&key)) return modifier_keycode(*m);
  return std::get<RawKey>(key).code;
}

std::string upper_key_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto rest = text.substr(i);
    if (rest.starts_with("\xC4\xB1")) {  // U+0131 dotless i
      out += 'I';
      ++i;
    } else if (rest.starts_with("\xC3\x9F")) {  // U+00DF sharp s
      out += "SS";
      ++i;
    } else if (rest.starts_with("\xC5\xBF")) {  // U+017F long s
      out += 'S';
      ++i;
    } else if (rest.size() >= 3 && rest.starts_with("\xEF\xAC") &&
               static_cast<unsigned char>(rest[2]) <= 0x86) {  // U+FB00..U+FB06
      static constexpr std::array<std::string_view, 7> kLigatures{"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
      out += kLigatures[static_cast<unsigned char>(rest[2]) - 0x80];
      i += 2;
    } else {
      out += base::text::ascii_upper(static_cast<char>(b));
    }
  }
  return out;
}

std::optional<std::uint16_t> parse_macos_physical_keycode(std::string_view n) {
  if (n.size() == 1) {
    const char c = n[0];
    if (c >= 'A' && c <= 'Z') return kLetters[static_cast<std::size_t>(c - 'A')];
    if (c >= '0' && c <= '9') return kDigits[static_cast<std::size_t>(c - '0')];
    for (const auto& p : kPunctuation) {
      if (p.c == c) return p.code;
    }
    return std::nullopt;
  }
  if (n.size() == 4 && n.starts_with("KEY") && n[3] >= 'A' && n[3] <= 'Z') {
    return kLetters[static_cast<std::size_t>(n[3] - 'A')];
  }
  if (n.size() == 6 && n.starts_with("DIGIT") && n[5] >= '0' && n[5] <= '9') {
    return kDigits[static_cast<std::size_t>(n[5] - '0')];
  }
  for (const auto& p : kPunctuation) {
    if (p.name == n) return p.code;
  }
  if ((n.size() == 2 || n.size() == 3) && n[0] == 'F' && n[1] >= '1' && n[1] <= '9') {
    int number = n[1] - '0';
    if (n.size() == 3) {
      if (n[2] < '0' || n[2] > '9' || (number != 1 && number != 2)) return std::nullopt;
      number = number * 10 + (n[2] - '0');
    }
    if (number >= 1 && number <= 20) return kFunctionKeys[static_cast<std::size_t>(number - 1)];
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys) {
    if (k.name == n) return k.code;
  }
  if (n == "ESC" || n == "ESCAPE") return kEscape;
  return std::nullopt;
}

std::optional<SystemModifier> parse_system_modifier(std::string_view text) {
  const auto upper = upper_key_name(text);
  for (const auto& m : kModifiers) {
    for (auto name : m.names) {
      if (!name.empty() && name == upper) return m.modifier;
    }
  }
  return std::nullopt;
}

base::Result<SynthesisKey> parse_synthesis_key(std::string_view name) {
  if (auto code = parse_macos_physical_keycode(upper_key_name(name))) return SynthesisKey{RawKey{*code}};
  return std::unexpected("Unsupported system hotkey key: " + std::string(name));
}

base::Result<SynthesisKey> parse_system_key(std::string_view text) {
  if (text.find('+') != std::string_view::npos) {
    return std::unexpected(std::string(
        "Key event must target one key; use multiple key_event steps for combinations"));
  }
  const auto trimmed = base::text::trim(text);
  if (auto m = parse_system_modifier(trimmed)) return SynthesisKey{*m};
  return parse_synthesis_key(trimmed);
}

base::Result<ParsedSystemShortcut> parse_system_shortcut(std::string_view text) {
  ParsedSystemShortcut out;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    const auto part = base::text::trim(text.substr(start, plus == std::string_view::npos ? text.size() - start
                                                                                   : plus - start));
    if (part.empty()) return std::unexpected("Invalid shortcut: empty token in " + std::string(text));
    if (out.key) {
      return std::unexpected("Invalid shortcut: modifiers must precede key in " + std::string(text));
    }
    if (auto m = parse_system_modifier(part)) {
      out.modifiers.push_back(*m);
    } else {
      auto key = parse_synthesis_key(part);
      if (!key) return std::unexpected(std::move(key.error()));
      out.key = *key;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

base::Result<std::string> normalize_system_key(std::string_view text) {
  const auto trimmed = base::text::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("Key cannot be empty"));
  if (has_control_character(trimmed)) {
    return std::unexpected(std::string("Key contains an invalid control character"));
  }
  auto parsed = parse_system_key(trimmed);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::string(trimmed);
}

base::Result<std::string> normalize_system_hotkey(std::string_view text) {
  const auto trimmed = base::text::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
  if (has_control_character(trimmed)) {
    return std::unexpected(std::string("Shortcut contains an invalid control character"));
  }
  auto parsed = parse_system_shortcut(trimmed);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::string(trimmed);
}

}  // namespace app_lib::shortcut::system_input
