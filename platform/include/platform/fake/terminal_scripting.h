// A scripted ScriptingBridge/AppKit model for tests: applications with windows, tabs
// and sessions, running applications by pid, and a log of every command sent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/terminal_scripting.h"

namespace platform::fake {

// Thread-safe. `select_session` makes the session its tab's current one unless
// `sticky_current` is set on the tab (the application ignores the selection).
class FakeTerminalScripting final : public TerminalScripting {
 public:
  struct Tab {
    std::optional<std::string> tty{};
    std::vector<std::optional<std::string>> sessions{};  // session ids; none: unreadable
    std::optional<std::size_t> current{};               // index of the current session
    bool sticky_current = false;
  };
  struct Window {
    std::vector<Tab> tabs{};
  };
  struct App {
    std::vector<Window> windows{};
    bool has_url = true;
  };

  void add_application(const std::string& bundle_id, App app);
  // pid -> whether activation is accepted.
  void add_running_application(std::uint32_t pid, bool accepts);
  // Every call made, e.g. "select_session com.googlecode.iterm2 0 1 0", "activate_pid 42 3".
  [[nodiscard]] std::vector<std::string> log() const;

  bool has_application(std::string_view bundle_id) override;
  std::size_t window_count(std::string_view bundle_id) override;
  std::size_t tab_count(std::string_view bundle_id, std::size_t window) override;
  std::size_t session_count(std::string_view bundle_id, std::size_t window, std::size_t tab) override;
  std::optional<std::string> session_id(std::string_view bundle_id, std::size_t window, std::size_t tab,
                                        std::size_t session) override;
  std::optional<std::string> current_session_id(std::string_view bundle_id, std::size_t window,
                                                std::size_t tab) override;
  void select_window(std::string_view bundle_id, std::size_t window) override;
  void select_tab(std::string_view bundle_id, std::size_t window, std::size_t tab) override;
  void select_session(std::string_view bundle_id, std::size_t window, std::size_t tab,
                      std::size_t session) override;
  void activate_application(std::string_view bundle_id) override;
  std::optional<std::string> tab_tty(std::string_view bundle_id, std::size_t window, std::size_t tab) override;
  void set_selected_tab(std::string_view bundle_id, std::size_t window, std::size_t tab) override;
  void set_window_index(std::string_view bundle_id, std::size_t window, long index) override;
  bool open_application(std::string_view bundle_id) override;
  std::optional<bool> activate_running_application(std::uint32_t pid, unsigned options) override;

 private:
  Tab* tab_at(std::string_view bundle_id, std::size_t window, std::size_t tab);
  void note(std::string entry);

  mutable std::mutex mutex_;
  std::map<std::string, App, std::less<>> apps_;
  std::map<std::uint32_t, bool> running_;
  std::vector<std::string> log_;
};

}  // namespace platform::fake
