// The key table: macOS virtual key codes (kVK_*) to X11 keysyms (keysymdef.h values).
#include "x11/keys.h"

#include <array>
#include <cstdio>
#include <utility>

namespace platform::x11::detail {
namespace {

constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 92> kTable{{
    // Letters: kVK_ANSI_A.. (macOS orders them by keyboard position).
    {0x00, 'a'}, {0x0B, 'b'}, {0x08, 'c'}, {0x02, 'd'}, {0x0E, 'e'}, {0x03, 'f'}, {0x05, 'g'},
    {0x04, 'h'}, {0x22, 'i'}, {0x26, 'j'}, {0x28, 'k'}, {0x25, 'l'}, {0x2E, 'm'}, {0x2D, 'n'},
    {0x1F, 'o'}, {0x23, 'p'}, {0x0C, 'q'}, {0x0F, 'r'}, {0x01, 's'}, {0x11, 't'}, {0x20, 'u'},
    {0x09, 'v'}, {0x0D, 'w'}, {0x07, 'x'}, {0x10, 'y'}, {0x06, 'z'},
    // Digits.
    {0x1D, '0'}, {0x12, '1'}, {0x13, '2'}, {0x14, '3'}, {0x15, '4'}, {0x17, '5'}, {0x16, '6'},
    {0x1A, '7'}, {0x1C, '8'}, {0x19, '9'},
    // Punctuation: Quote, Comma, Minus, Period, Slash, Semicolon, Equal, brackets, Backslash, Grave.
    {0x27, '\''}, {0x2B, ','}, {0x1B, '-'}, {0x2F, '.'}, {0x2C, '/'}, {0x29, ';'}, {0x18, '='},
    {0x21, '['}, {0x2A, '\\'}, {0x1E, ']'}, {0x32, '`'},
    // F1 to F20 (XK_F1 0xffbe onwards).
    {0x7A, 0xffbe}, {0x78, 0xffbf}, {0x63, 0xffc0}, {0x76, 0xffc1}, {0x60, 0xffc2}, {0x61, 0xffc3},
    {0x62, 0xffc4}, {0x64, 0xffc5}, {0x65, 0xffc6}, {0x6D, 0xffc7}, {0x67, 0xffc8}, {0x6F, 0xffc9},
    {0x69, 0xffca}, {0x6B, 0xffcb}, {0x71, 0xffcc}, {0x6A, 0xffcd}, {0x40, 0xffce}, {0x4F, 0xffcf},
    {0x50, 0xffd0}, {0x5A, 0xffd1},
    // Arrows and navigation: Up, Down, Left, Right, Home, End, Page Up (Prior), Page Down (Next).
    {0x7E, 0xff52}, {0x7D, 0xff54}, {0x7B, 0xff51}, {0x7C, 0xff53}, {0x73, 0xff50}, {0x77, 0xff57},
    {0x74, 0xff55}, {0x79, 0xff56},
    // Return, Tab, Space, Delete (BackSpace), forward delete (Delete), Escape, power, and
    // Help, which sits where PC keyboards have Insert.
    {0x24, 0xff0d}, {0x30, 0xff09}, {0x31, 0x0020}, {0x33, 0xff08}, {0x75, 0xffff}, {0x35, 0xff1b},
    {0x7F, 0x1008ff2a}, {0x72, 0xff63},
    // Modifiers: Command and right Command (Super), Control, Option (Alt), Shift; Caps Lock.
    {0x37, kSuperL}, {0x36, kSuperR}, {0x3B, kControlL}, {0x3E, kControlR}, {0x3A, kAltL}, {0x3D, kAltR},
    {0x38, kShiftL}, {0x3C, kShiftR}, {0x39, 0xffe5},
}};

}  // namespace

std::optional<std::uint32_t> keysym_of(std::uint16_t macos_code) noexcept {
  for (const auto& [code, sym] : kTable) {
    if (code == macos_code) return sym;
  }
  return std::nullopt;
}

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back({cp, text.substr(i, length)});
    i += length;
  }
  return out;
}

std::string describe(char32_t cp, std::string_view utf8) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return buf;
  return "\"" + std::string(utf8) + "\" (" + buf + ")";
}

std::optional<std::uint32_t> keysym_for(char32_t cp) noexcept {
  if (cp == U'\n' || cp == U'\r') return kReturn;
  if (cp == U'\t') return kTab;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);  // Latin-1 keysyms are the code point
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

}  // namespace platform::x11::detail
