// The desktop services of this run, chosen once at start: an X11 session's (global
// shortcuts, key state, active window, clipboard, key posting) when DISPLAY names a
// reachable server, else the failure backends; and the "global_shortcuts" start-up entry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shortcuts.h"
#include "platform/x11/desktop.h"

namespace app_lib {

struct AppOptions;

struct DesktopBackends {
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::shared_ptr<platform::PhysicalKeyState> key_state;
  bool x11 = false;
  // X11: the display ("X11 display :0"); otherwise the failure registrations answer.
  std::string message;
  // The X11 services (focus, clipboard, key posting, input synthesis too); none without X11.
  std::optional<platform::x11::Desktop> desktop;
};

// `display` and `wayland_display` as the environment holds them (null: not set). Hotkey
// texts are parsed with the product's key grammar. The program installs the X11 services
// as the platform's system ones (platform::install_system_x11_desktop).
[[nodiscard]] DesktopBackends choose_desktop_backends(const char* display, const char* wayland_display);

// Wraps `backends.shortcuts` so that the "global_shortcuts" start-up entry says "ready"
// on X11 and "failed" with the reason without it, and turns "failed" with the refusal
// when a registration is refused (a key combination another application has grabbed).
void register_global_shortcuts_entry(AppOptions& options, DesktopBackends& backends);

}  // namespace app_lib
