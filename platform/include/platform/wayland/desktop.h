// The desktop services of a Wayland session through the compositor's own protocols: key
// posting and typing through the virtual keyboard, and each further family the compositor
// offers a protocol for. One connection to the compositor serves them all and is owned by
// one thread; every call is handed to that thread. A family the compositor does not offer
// is left empty, with the reason naming the missing protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/capture_images.h"
#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/input_synthesis.h"
#include "platform/key_events.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace platform::wayland {

struct DesktopOptions {
  std::string display{};  // empty: the WAYLAND_DISPLAY variable; a name or an absolute path
  // A clipboard read gives up after this long in all and past this many bytes in all.
  std::chrono::milliseconds clipboard_read_bound{1000};
  std::size_t clipboard_byte_bound = 64u << 20;
  // How long a reactivation waits for the compositor to make the window active.
  std::chrono::milliseconds activation_bound{1000};
  // The app ids this program's own windows carry (ASCII case ignored): the frontmost
  // application other than this program is never one of them.
  std::vector<std::string> own_app_ids{};
};

// The families' names, as `Desktop::unavailable` keys them and their failures begin.
inline constexpr std::string_view kKeysFamily = "key posting and typing";
inline constexpr std::string_view kClipboardFamily = "clipboard";
inline constexpr std::string_view kFocusFamily = "frontmost window";

// The services of one Wayland connection; a null member is a family this compositor does
// not serve (`unavailable` says why). The objects share the connection; it closes when
// the last of them is gone. A family whose protocol the compositor withdraws later, or
// whose connection fails, stays in place and answers that failure from then on.
struct Desktop {
  std::shared_ptr<KeyEventPoster> keys;       // virtual-keyboard-unstable-v1
  std::shared_ptr<InputSynthesis> synthesis;  // its keys and typing (no pointer input)
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<DesktopFocus> focus;
  std::shared_ptr<WindowList> windows;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<CaptureImages> capture;  // no compositor protocol: a portal's, set by the caller
  // Why each family left null is not served, by family name ("key posting and typing:
  // the compositor offers no zwp_virtual_keyboard_manager_v1 (virtual-keyboard-unstable-v1)").
  std::map<std::string, std::string, std::less<>> unavailable;
  std::string display_name;  // the display connected to ("wayland-1" or a socket path)
};

// Connects to the compositor, reads its globals and opens each family it offers a
// protocol for. Errors: no display named, or the compositor unreachable or silent for 2 s
// ("connect to wayland display wayland-1: ...").
[[nodiscard]] base::Result<Desktop> open_desktop(DesktopOptions options);

// Posts through `keys`, first telling `clipboard` (paste_keys_going_out) when a call
// presses a key other than a modifier: a paste of the clipboard is the request that
// follows those keys. open_desktop puts it around the virtual keyboard where the
// compositor serves the clipboard too.
[[nodiscard]] std::shared_ptr<KeyEventPoster> announcing_key_presses(std::shared_ptr<KeyEventPoster> keys,
                                                                     std::shared_ptr<Clipboard> clipboard);

}  // namespace platform::wayland

namespace platform {

// Makes the `system_*` families answer the Wayland services from now on, each family the
// Wayland desktop serves ahead of an installed X11 desktop's (XWayland reaches only X11
// clients); a family neither serves answers the Wayland reason. Chosen once at start,
// before any of them is called. Families the caller filled in (portals) count as served.
void install_system_wayland_desktop(const wayland::Desktop& desktop);

}  // namespace platform
