// The desktop services of this run, chosen once at start, and their start-up entries.
// A Wayland session (WAYLAND_DISPLAY names a compositor that answers): the global
// shortcuts and key state from the desktop portal's GlobalShortcuts, key posting and
// typing, the clipboard and the frontmost window from the compositor's protocols (or the
// portals), and the X11 services of the session's X server (XWayland, when DISPLAY names
// one) only for what the Wayland side lacks. Otherwise an X11 session's services (global
// shortcuts, key state, active window, clipboard, key posting) when DISPLAY names a
// reachable server, else the failure backends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/portal/global_shortcuts.h"
#include "platform/shortcuts.h"
#include "platform/wayland/desktop.h"
#include "platform/x11/desktop.h"

namespace app_lib {

struct AppOptions;
class GlobalShortcutsEntry;
class DesktopServicesEntry;

// What serves one desktop family on a Wayland session, or why nothing does.
struct DesktopFamily {
  std::string name;    // "key posting and typing"
  bool served = false;
  std::string text;  // "<name>: " and what serves it, or its failure
  // Whether the entry is ready only with it served (the focused element is a bonus: the
  // delivery works without it, into the frontmost window).
  bool required = true;
  friend bool operator==(const DesktopFamily&, const DesktopFamily&) = default;
};

struct DesktopBackends {
  std::shared_ptr<platform::GlobalShortcuts> shortcuts{};
  std::shared_ptr<platform::PhysicalKeyState> key_state{};
  bool x11 = false;      // an X11 session: its key grabs serve the shortcuts
  bool wayland = false;  // a Wayland session
  // X11: the display ("X11 display :0"); Wayland: the shortcuts' source ("desktop portal
  // GlobalShortcuts"); otherwise the failure registrations answer.
  std::string message{};
  // The X11 services (focus, clipboard, key posting, input synthesis too); on a Wayland
  // session those of its X server, for the families the Wayland side lacks.
  std::optional<platform::x11::Desktop> desktop{};
  // The Wayland session's services and the portal's shortcuts.
  std::optional<platform::wayland::Desktop> wayland_desktop{};
  std::shared_ptr<platform::portal::PortalGlobalShortcuts> portal{};
  // Wayland: where key posting and typing, the clipboard, the frontmost window and screen
  // capture come from (as chosen; a portal still starting says so).
  std::vector<DesktopFamily> families{};
  std::shared_ptr<GlobalShortcutsEntry> entry{};
  std::shared_ptr<DesktopServicesEntry> services{};
};

struct DesktopChoice {
  // As the environment holds them (null: not set).
  const char* display = nullptr;
  const char* wayland_display = nullptr;
  // Where the RemoteDesktop portal's restore token is kept (the application's
  // configuration directory); empty: consent is asked on each run.
  std::filesystem::path state_dir{};
};

// Hotkey texts are parsed with the product's key grammar. The program installs the
// services as the platform's system ones (platform::install_system_wayland_desktop,
// platform::install_system_x11_desktop).
[[nodiscard]] DesktopBackends choose_desktop_backends(const DesktopChoice& choice);
[[nodiscard]] DesktopBackends choose_desktop_backends(const char* display, const char* wayland_display);

// Installs the chosen services as the platform's system ones.
void install_desktop_backends(const DesktopBackends& backends);

// Wraps `backends.shortcuts` so that the "global_shortcuts" start-up entry says "ready"
// with the shortcuts' source (on the portal: each shortcut with the trigger the desktop
// chose) and "failed" with the reason without one, and turns "failed" with the refusal
// when a registration is refused or its portal session closes. A closed portal session
// is bound again at the next change of the registrations. On a Wayland session the
// "desktop_services" entry says where key posting and typing, the clipboard, the
// frontmost window and screen capture come from: "ready" only when every one is served
// by the Wayland side, "pending" while the RemoteDesktop portal still starts.
void register_global_shortcuts_entry(AppOptions& options, DesktopBackends& backends);

}  // namespace app_lib
