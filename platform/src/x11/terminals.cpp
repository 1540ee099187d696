// The window-class table of terminal emulators and their paste chords.
#include "platform/x11/terminals.h"

#include <array>

#include "base/text.h"

namespace platform::x11 {
namespace {

// macOS virtual key codes, as the key posting speaks them, and their flags.
constexpr std::uint16_t kControl = 59, kShift = 56, kV = 9, kInsert = 114;
constexpr std::uint64_t kControlFlag = 0x40000, kShiftFlag = 0x20000;

std::vector<KeyEvent> chord(std::initializer_list<std::uint16_t> modifiers, std::uint16_t key) {
  std::uint64_t flags = 0;
  for (auto m : modifiers) flags |= m == kControl ? kControlFlag : kShiftFlag;
  std::vector<KeyEvent> out;
  for (auto m : modifiers) out.push_back({m, true, flags});
  out.push_back({key, true, flags});
  out.push_back({key, false, flags});
  for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) out.push_back({*it, false, 0});
  return out;
}

enum class Kind { clipboard_terminal, primary_terminal };

// WM_CLASS classes (or instances) and Wayland app ids of terminal emulators.
struct Entry {
  std::string_view name;
  Kind kind;
};
constexpr std::array<Entry, 34> kTerminals{{
    // Paste Control+Shift+V.
    {"gnome-terminal", Kind::clipboard_terminal}, {"gnome-terminal-server", Kind::clipboard_terminal},
    {"konsole", Kind::clipboard_terminal},        {"xfce4-terminal", Kind::clipboard_terminal},
    {"mate-terminal", Kind::clipboard_terminal},  {"lxterminal", Kind::clipboard_terminal},
    {"qterminal", Kind::clipboard_terminal},      {"terminator", Kind::clipboard_terminal},
    {"tilix", Kind::clipboard_terminal},          {"guake", Kind::clipboard_terminal},
    {"tilda", Kind::clipboard_terminal},          {"sakura", Kind::clipboard_terminal},
    {"terminology", Kind::clipboard_terminal},    {"alacritty", Kind::clipboard_terminal},
    {"kitty", Kind::clipboard_terminal},          {"foot", Kind::clipboard_terminal},
    {"org.wezfurlong.wezterm", Kind::clipboard_terminal}, {"wezterm-gui", Kind::clipboard_terminal},
    {"st", Kind::clipboard_terminal},             {"st-256color", Kind::clipboard_terminal},
    // Wayland app ids (reverse-domain desktop ids where the terminal uses one; foot,
    // kitty, Alacritty and wezterm's are above, matched ignoring case).
    {"org.gnome.Terminal", Kind::clipboard_terminal},   {"org.gnome.Ptyxis", Kind::clipboard_terminal},
    {"org.gnome.Console", Kind::clipboard_terminal},    {"org.kde.konsole", Kind::clipboard_terminal},
    {"com.mitchellh.ghostty", Kind::clipboard_terminal}, {"footclient", Kind::clipboard_terminal},
    {"org.codeberg.dnkl.foot", Kind::clipboard_terminal}, {"org.xfce.terminal", Kind::clipboard_terminal},
    {"io.elementary.terminal", Kind::clipboard_terminal}, {"com.raggesilver.BlackBox", Kind::clipboard_terminal},
    // Shift+Insert pastes PRIMARY.
    {"xterm", Kind::primary_terminal},            {"uxterm", Kind::primary_terminal},
    {"urxvt", Kind::primary_terminal},            {"rxvt", Kind::primary_terminal},
}};

}  // namespace

WindowChords chords_for_window_class(std::string_view klass, std::string_view instance) {
  for (const auto& entry : kTerminals) {
    if (!base::text::equals_ignore_ascii_case(entry.name, klass) && !base::text::equals_ignore_ascii_case(entry.name, instance)) {
      continue;
    }
    if (entry.kind == Kind::primary_terminal) {
      return WindowChords{.paste = chord({kShift}, kInsert), .terminal = true, .paste_takes_primary = true};
    }
    return WindowChords{.paste = chord({kControl, kShift}, kV), .terminal = true};
  }
  return WindowChords{.paste = chord({kControl}, kV)};
}

WindowChords chords_for_app_id(std::string_view app_id) { return chords_for_window_class(app_id, ""); }

}  // namespace platform::x11
