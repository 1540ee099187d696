// A private session bus with the real desktop portal frontend
// (/usr/libexec/xdg-desktop-portal) on it, its permission store, and a scripted backend
// (scripted_portal.py) serving the desktop's side of GlobalShortcuts, RemoteDesktop and
// Screenshot. DBUS_SESSION_BUS_ADDRESS points at the bus while it runs, so every session
// bus client of the process meets this portal; `environment()` gives the same to a child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::portal_testing {

class ScriptedPortal {
 public:
  struct Options {
    // The backend's .portal file names these interfaces (the frontend offers only those).
    bool global_shortcuts = true;
    bool remote_desktop = true;
    bool screenshot = true;
    // No real frontend: the script serves the frontend's GlobalShortcuts, version 2 of
    // its RemoteDesktop (restore tokens) with the Clipboard on its sessions, and its
    // ProxyResolver itself, which the installed frontend predates.
    bool scripted_frontend = false;
  };

  ScriptedPortal();
  ~ScriptedPortal();
  ScriptedPortal(const ScriptedPortal&) = delete;
  ScriptedPortal& operator=(const ScriptedPortal&) = delete;

  // Starts the bus, the permission store, the backend and the frontend; false with
  // skip_reason() when one of them is not installed, or with error() when one did not
  // come up.
  bool start(Options options);
  bool start() { return start(Options{}); }
  [[nodiscard]] const std::string& skip_reason() const;
  [[nodiscard]] const std::string& error() const;
  [[nodiscard]] const std::string& address() const;
  // The variables a child process needs to meet this portal.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const;
  // A directory of the test's own, removed with the portal.
  [[nodiscard]] const std::filesystem::path& directory() const;

  // The frontend goes away (killed) and, with `start_again`, a new one takes the name.
  bool restart_frontend(bool start_again = true);

  // The desktop presses and releases a bound shortcut (by its id) in every session.
  void activate(std::string_view shortcut_id);
  void deactivate(std::string_view shortcut_id);
  // The user picks another trigger for a bound shortcut (ShortcutsChanged).
  void choose_trigger(std::string_view shortcut_id, std::string_view trigger);
  // The desktop closes every session (Closed).
  void close_sessions();
  // The next request of `member` ("BindShortcuts") gets this response code (1: the user
  // said no, 2: the desktop ended it; kNoAnswer: BindShortcuts is never answered).
  static constexpr std::uint32_t kNoAnswer = 0xffffffff;
  // kHeld: BindShortcuts is answered (granted) at answer_held(), as a dialog the user
  // answers later (real frontend only).
  static constexpr std::uint32_t kHeld = 0xfffffffe;
  void refuse_next(std::string_view member, std::uint32_t code);
  void answer_held();
  // The size of the screenshot the backend writes (0 × 0: a file that is no image).
  void set_screenshot(std::uint32_t width, std::uint32_t height);
  // The desktop's proxies for every URL (the scripted frontend's ProxyResolver).
  void set_proxies(const std::vector<std::string>& proxies);
  // The scripted frontend's Clipboard: whether it offers the interface at all, and
  // whether the user leaves the clipboard on in the consent dialog (Start's
  // clipboard_enabled).
  void set_clipboard(bool offered, bool allowed);
  // A clipboard manager that reads every new selection of a session at once.
  void set_clipboard_manager(bool reads);
  // Another application copies `text` under `types` and becomes the selection's owner;
  // with `silent` it never writes what a SelectionRead asks for.
  void set_other_selection(const std::vector<std::string>& types, std::string_view text, bool silent = false);
  // What the backend got, in order ("GlobalShortcuts.BindShortcuts <id>=<trigger>", ...).
  std::vector<std::string> calls();

  struct Peers;

 private:
  std::unique_ptr<Peers> peers_;
};

}  // namespace platform::portal_testing
