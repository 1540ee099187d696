// The scripting services used to bring a terminal window, tab or session to the front:
// ScriptingBridge applications (windows, tabs, iTerm2 sessions) and AppKit's running
// applications and workspace. Linux has none of them and answers "no application".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Objects are addressed by bundle identifier and by index (window, tab, session), each
// list read in index order as ScriptingBridge's `count` and `objectAtIndex:` give it.
// Calls block the calling thread (Apple events); implementations are thread-safe.
class TerminalScripting {
 public:
  TerminalScripting() = default;
  TerminalScripting(const TerminalScripting&) = delete;
  TerminalScripting& operator=(const TerminalScripting&) = delete;
  virtual ~TerminalScripting() = default;

  // True when a scripting application exists for `bundle_id`.
  [[nodiscard]] virtual bool has_application(std::string_view bundle_id) = 0;
  [[nodiscard]] virtual std::size_t window_count(std::string_view bundle_id) = 0;
  [[nodiscard]] virtual std::size_t tab_count(std::string_view bundle_id, std::size_t window) = 0;
  // iTerm2: the sessions of a tab, a session's `id` and the tab's `currentSession` id
  // (none when the object is missing or its id is not readable text).
  [[nodiscard]] virtual std::size_t session_count(std::string_view bundle_id, std::size_t window,
                                                  std::size_t tab) = 0;
  [[nodiscard]] virtual std::optional<std::string> session_id(std::string_view bundle_id, std::size_t window,
                                                              std::size_t tab, std::size_t session) = 0;
  [[nodiscard]] virtual std::optional<std::string> current_session_id(std::string_view bundle_id,
                                                                      std::size_t window, std::size_t tab) = 0;
  // iTerm2 `select` commands and the application's `activate`.
  virtual void select_window(std::string_view bundle_id, std::size_t window) = 0;
  virtual void select_tab(std::string_view bundle_id, std::size_t window, std::size_t tab) = 0;
  virtual void select_session(std::string_view bundle_id, std::size_t window, std::size_t tab,
                              std::size_t session) = 0;
  virtual void activate_application(std::string_view bundle_id) = 0;
  // Terminal.app: a tab's `tty` (none when unreadable), `setSelectedTab:` and `setIndex:`.
  [[nodiscard]] virtual std::optional<std::string> tab_tty(std::string_view bundle_id, std::size_t window,
                                                           std::size_t tab) = 0;
  virtual void set_selected_tab(std::string_view bundle_id, std::size_t window, std::size_t tab) = 0;
  virtual void set_window_index(std::string_view bundle_id, std::size_t window, long index) = 0;
  // NSWorkspace: opens the application's URL; false when the workspace knows none.
  [[nodiscard]] virtual bool open_application(std::string_view bundle_id) = 0;
  // NSRunningApplication of `pid`: none when there is no such application, else whether
  // it agreed to activate with `options`.
  [[nodiscard]] virtual std::optional<bool> activate_running_application(std::uint32_t pid,
                                                                         unsigned options) = 0;
};

// The machine's services (on Linux: no scripting application, no running application).
// Lives for the whole program.
[[nodiscard]] TerminalScripting& system_terminal_scripting();

}  // namespace platform
