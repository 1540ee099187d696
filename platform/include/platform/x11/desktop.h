// The desktop services of an X11 session over XCB: global shortcuts grabbed on the root
// window, the physical key state, the active window as the frontmost application, the
// CLIPBOARD selection and key posting through XTest. One connection serves them all and
// is owned by one thread; every call is handed to that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/capture_images.h"
#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/displays.h"
#include "platform/input_synthesis.h"
#include "platform/key_events.h"
#include "platform/shortcuts.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace platform::x11 {

// A hotkey as keys: its modifiers and its key, as macOS virtual key codes (a hotkey of
// modifiers only has no key).
struct HotkeyChord {
  std::vector<std::uint16_t> modifiers;
  std::optional<std::uint16_t> key;
};
// Parses a hotkey text of the product's key grammar; the message on error is shown as is.
using HotkeyParser = std::function<base::Result<HotkeyChord>(std::string_view)>;

struct DesktopOptions {
  std::string display{};  // empty: the DISPLAY variable
  HotkeyParser parse_hotkey{};
  // A clipboard read gives up after this long in all (an owner that never answers) and
  // past this many bytes in all.
  std::chrono::milliseconds clipboard_read_bound{1000};
  std::size_t clipboard_byte_bound = 64u << 20;
  // How long a reactivation waits for the window manager to make the window active.
  std::chrono::milliseconds activation_bound{1000};
  // How long an application started for an activation has to show its window.
  std::chrono::milliseconds launch_bound{5000};
  // The WM_CLASS classes and instances of this program's windows, its helper processes'
  // included (matched ignoring ASCII case): with one of them in front, the frontmost
  // application other than this program is unavailable.
  std::vector<std::string> own_app_ids{};
};

// The services of one X11 connection. The objects share the connection; it closes when
// the last of them is gone.
struct Desktop {
  std::shared_ptr<GlobalShortcuts> shortcuts;
  std::shared_ptr<PhysicalKeyState> key_state;
  std::shared_ptr<DesktopFocus> focus;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<KeyEventPoster> keys;
  std::shared_ptr<InputSynthesis> synthesis;
  std::shared_ptr<Displays> displays;  // RandR monitors and the pointer
  std::shared_ptr<WindowList> windows;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<CaptureImages> capture;
  std::string display_name;  // the display connected to (":3")
};

// Connects to the display and starts the connection's thread. Errors: no display named,
// "cannot connect to X server <name>", or a missing XTest extension.
[[nodiscard]] base::Result<Desktop> open_desktop(DesktopOptions options);

// Why this session offers no X11 desktop when `open_desktop` fails for the environment:
// a Wayland session without X says that global shortcuts need an X11 session.
[[nodiscard]] std::string unavailable_reason(std::string_view open_error, const char* wayland_display);

}  // namespace platform::x11

namespace platform {

// Makes `system_desktop_focus`, `system_clipboard`, `system_key_event_poster`,
// `system_input_synthesis`, `system_window_list`, `system_workspace` and
// `system_capture_images` answer the X11 services from now on (chosen once at start,
// before any of them is called). Without it they answer their failures.
void install_system_x11_desktop(const x11::Desktop& desktop);

}  // namespace platform
