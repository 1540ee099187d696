// The paste chords of windows by X11 window class or Wayland app id: terminal emulators
// take a Control chord as input for the program they run, so they paste with chords of
// their own. No copy chord is kept: a selection is read without a key sent.
#pragma once

#include <string_view>
#include <vector>

#include "platform/key_events.h"

namespace platform::x11 {

struct WindowChords {
  std::vector<KeyEvent> paste;
  bool terminal = false;
  // The paste inserts PRIMARY rather than CLIPBOARD (xterm's Shift+Insert).
  bool paste_takes_primary = false;
};

// The chords of a window whose WM_CLASS has this class and instance (either may be
// empty), matched ignoring ASCII case; Control+V for any other window.
[[nodiscard]] WindowChords chords_for_window_class(std::string_view klass, std::string_view instance);
// The same table for a Wayland toplevel by its app id ("foot", "org.gnome.Ptyxis").
[[nodiscard]] WindowChords chords_for_app_id(std::string_view app_id);

}  // namespace platform::x11
