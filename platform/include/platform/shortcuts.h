// Global shortcuts (system-wide hot keys delivered to the application) and the
// physical key state (whether a key is down right now), keyed by macOS virtual key codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

enum class ShortcutState : std::uint8_t { pressed, released };

// Called for each press and release of a registered shortcut, with the shortcut text
// as registered. Runs on the service's delivery thread (the main thread on macOS); it
// may call back into the service.
using ShortcutHandler = std::function<void(const std::string& shortcut, ShortcutState state)>;

// The system's global-shortcut service. Shortcut texts are hotkey texts ("Cmd+Shift+Space");
// the service compares them as written. Thread-safe.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Errors: the text is already registered, or the system refused it (taken by
  // another application, or no such service: "global shortcuts: not available").
  [[nodiscard]] virtual base::Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) = 0;
  // Error when the text is not registered.
  [[nodiscard]] virtual base::Status unregister_shortcut(std::string_view shortcut) = 0;
  [[nodiscard]] virtual bool is_registered(std::string_view shortcut) const = 0;
  // Registered texts in registration order.
  [[nodiscard]] virtual std::vector<std::string> registered() const = 0;
  // Whether a registration may wait on the user before it answers (a desktop that asks
  // in a dialog): callers then make it without holding what other shortcut work waits
  // for. Unregistering never waits on the user.
  [[nodiscard]] virtual bool registration_waits_on_user() const { return false; }
  // Whether an unregistration has let go of the key at the desktop by the time it
  // returns, so a key posted after it reaches the application rather than us. Where it
  // cannot be told (a portal that answers later), false.
  [[nodiscard]] virtual bool unregistration_done_on_return() const { return false; }
  // Whether a registered key that is down holds the keyboard meanwhile, so that a key
  // posted now comes back to us rather than reaching the focused window (X11: a grabbed
  // key's press makes its grab an active keyboard grab, which an unregistration does not
  // end, until the key is up). False where shortcuts take no keyboard (the portal).
  [[nodiscard]] virtual bool holds_keyboard() const { return false; }
};

// Whether a physical key is held, by macOS virtual key code. An error means the state
// cannot be read (no permission, no keyboard service). Non-blocking; any thread.
class PhysicalKeyState {
 public:
  virtual ~PhysicalKeyState() = default;
  [[nodiscard]] virtual base::Result<bool> is_key_down(std::uint16_t keycode) const = 0;
};

}  // namespace platform
