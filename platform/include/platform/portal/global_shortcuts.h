// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts on
// the session bus), for Wayland desktops where no client may grab keys: each
// registration is a portal session of its own with one shortcut bound, its preferred
// trigger written from the hotkey text; the desktop reports each press as Activated and
// each release as Deactivated. The physical key state answers for the keys of the bound
// shortcuts from those reports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/shortcuts.h"
#include "platform/x11/desktop.h"

namespace platform::portal {

// What happened to a registration after it was bound, for the start-up entry: the
// trigger the desktop settled on (at the bind, or changed later by the user), or the
// session closing (the portal restarted, the user revoked the shortcut), after which
// the shortcut no longer fires until it is bound again.
struct ShortcutNotice {
  enum class Kind { bound, trigger_changed, closed };
  Kind kind = Kind::bound;
  std::string shortcut;  // the registered text
  std::string detail;    // the trigger, or why the session closed
};
using ShortcutObserver = std::function<void(const ShortcutNotice&)>;

struct GlobalShortcutsOptions {
  // The product's hotkey grammar (the same parser the X11 backend takes).
  x11::HotkeyParser parse_hotkey{};
  // The description the desktop shows for a shortcut (its settings, its dialog); the
  // text itself when unset.
  std::function<std::string(std::string_view shortcut)> describe{};
  // Called on the portal's thread (the registering thread for a bind); it must not call
  // back into the service.
  ShortcutObserver observer{};
  // Bounds of a call the desktop answers by itself, and of a bind the desktop may show
  // the user a dialog for.
  std::chrono::milliseconds call_bound{5000};
  std::chrono::milliseconds bind_bound{60000};
};

// The portal's shortcuts. Handlers run on a thread of their own, in order; a handler may
// call back into the service. Unregistering closes the registration's session and waits
// for a delivery of it in progress.
class PortalGlobalShortcuts : public GlobalShortcuts, public PhysicalKeyState {
 public:
  // The trigger the desktop reports for a registered shortcut ("CTRL+SHIFT+space");
  // none when it is not bound (never, or its session closed).
  [[nodiscard]] virtual std::optional<std::string> trigger(std::string_view shortcut) const = 0;
  // Binds again every registration whose session closed, each in a new session. The
  // first failure is the result; the others are still tried.
  [[nodiscard]] virtual base::Status rebind_closed() = 0;
};

// Connects to the session bus and checks the portal. Errors: no session bus; no
// desktop portal answering ("global shortcuts: no desktop portal answers on the session
// bus: ..."); a portal without the interface ("global shortcuts: the desktop portal
// offers no GlobalShortcuts interface on this desktop").
[[nodiscard]] base::Result<std::shared_ptr<PortalGlobalShortcuts>> open_global_shortcuts(
    GlobalShortcutsOptions options);

// The portal's shortcut-trigger text for a hotkey: modifiers CTRL, ALT, SHIFT, LOGO in
// that order, then the key's XKB keysym name ("CTRL+SHIFT+space"); a hotkey of
// modifiers only ends in its last modifier's keysym name. F13 to F20, which the
// session's keymap seldom has, are named by what the keymap gives their keys ("F13" is
// "XF86Tools" with xkeyboard-config's default), the name the desktop binds and shows.
// Error for a key that has none.
[[nodiscard]] base::Result<std::string> shortcut_trigger(const x11::HotkeyChord& chord);

}  // namespace platform::portal
