// What the injection library reaches outside itself, gathered in one injectable Host:
// the child environment (PATH, HOME, sockets), the fixed tool locations, the time limit
// of every tool run, a blocking clock, the desktop focus layer and the scripting services.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process/command.h"

namespace platform {
class DesktopFocus;
class TerminalScripting;
}  // namespace platform

namespace murmex_text_injection {

// Time for the retrying checks. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The machine's steady clock; lives for the whole program.
[[nodiscard]] Clock& system_clock();

// The desktop layer's identity of an application (each list holds at most one entry here).
struct DesktopAppIdentity {
  std::vector<std::string> macos_bundle_ids;
  std::vector<std::string> macos_app_names;
  std::vector<std::string> windows_exes;
  std::vector<std::string> windows_app_user_model_ids;
  std::string display_name;
  friend bool operator==(const DesktopAppIdentity&, const DesktopAppIdentity&) = default;
};

// The two focus operations of the desktop layer; an error is the focus error's display
// text ("{label} is not installed (...)", "Desktop app focus is unsupported on ...", ...).
class DesktopFocus {
 public:
  virtual ~DesktopFocus() = default;
  [[nodiscard]] virtual base::Status activate_app(const DesktopAppIdentity& identity) = 0;
  [[nodiscard]] virtual base::Status frontmost_matches(const DesktopAppIdentity& identity) = 0;
  // The title of the frontmost window, as the desktop reports it; an error where it
  // reports none.
  [[nodiscard]] virtual base::Result<std::string> front_window_title() {
    return std::unexpected(std::string("Front window title is unavailable on this desktop"));
  }
  // Activates the terminal window that runs `process_id` (or the session on `tty`): the
  // window of the nearest process up its process tree.
  [[nodiscard]] virtual base::Status activate_terminal_window(std::optional<std::uint32_t> process_id,
                                                              const std::optional<std::string>& tty) {
    (void)process_id;
    (void)tty;
    return std::unexpected(std::string("Terminal windows by process are unavailable on this desktop"));
  }
};

// The two operations over the desktop layer's platform::DesktopFocus: the identity copied
// field for field, a failure answered as its focus error's display text.
[[nodiscard]] std::shared_ptr<DesktopFocus> desktop_focus_over(std::shared_ptr<platform::DesktopFocus> focus);

struct Host {
  // The environment every tool starts with; PATH and HOME are read from it (through the
  // process environment when inherited) for the executable search.
  base::process::Environment env{};
  // Fixed absolute locations tried after PATH (tmux, and the cmux bundles, each joined
  // with "Contents/Resources/bin/cmux"; the HOME bundles follow). wezterm is looked up on
  // PATH, then on the login shell's PATH, then here, then as a Flatpak.
  std::vector<std::string> tmux_paths{"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/opt/local/bin/tmux",
                                      "/usr/bin/tmux"};
  // The tmux server to drive, as a hook reported it: its socket goes to every tmux command
  // as "-S"; the binary its pid runs (/proc/<pid>/exe) is the tmux tried first. Neither
  // set: the default server, and tmux from PATH, then from tmux_paths.
  std::optional<std::string> tmux_socket_path{};
  std::optional<std::uint32_t> tmux_server_pid{};
  std::vector<std::string> wezterm_paths{"/opt/homebrew/bin/wezterm", "/usr/local/bin/wezterm",
                                         "/opt/local/bin/wezterm", "/usr/bin/wezterm",
                                         "/Applications/WezTerm.app/Contents/MacOS/wezterm"};
  // The login shell's PATH, asked only when PATH has no wezterm; none set: not asked.
  std::function<std::optional<std::string>()> login_shell_path{};
  // Directories of Flatpak's exported launchers: WezTerm installed as a Flatpak has
  // "org.wezfurlong.wezterm" there and runs as `flatpak run org.wezfurlong.wezterm`.
  // "$HOME/.local/share/flatpak/exports/bin" (the user's installations) is tried first.
  std::vector<std::string> flatpak_export_dirs{"/var/lib/flatpak/exports/bin"};
  std::vector<std::string> cmux_bundles{"/Applications/cmux.app", "/Applications/CMux.app"};
  // Every tool run (tmux, cmux, wezterm, osascript, ps) is killed after this long.
  std::chrono::milliseconds run_timeout{std::chrono::seconds(10)};
  Clock* clock = &system_clock();
  // The desktop focus layer; none set: every focus call fails with "desktop focus layer
  // is not set up". `desktop_owner` keeps an adapter made for this host alive.
  DesktopFocus* desktop = nullptr;
  std::shared_ptr<DesktopFocus> desktop_owner{};
  platform::TerminalScripting* scripting = nullptr;  // null: platform::system_terminal_scripting()
};

// The product's host: the process environment, the built-in locations and services
// (no desktop focus layer: see with_desktop_focus).
[[nodiscard]] const Host& default_host();
// `host` with its desktop focus layer over `focus`.
[[nodiscard]] Host with_desktop_focus(Host host, std::shared_ptr<platform::DesktopFocus> focus);

}  // namespace murmex_text_injection
