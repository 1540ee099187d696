// The Linux backend of TerminalScripting: no ScriptingBridge and no AppKit, so every
// application lookup answers none and every command is a no-op.
#include "platform/terminal_scripting.h"

namespace platform {
namespace {

class NoTerminalScripting final : public TerminalScripting {
 public:
  bool has_application(std::string_view) override { return false; }
  std::size_t window_count(std::string_view) override { return 0; }
  std::size_t tab_count(std::string_view, std::size_t) override { return 0; }
  std::size_t session_count(std::string_view, std::size_t, std::size_t) override { return 0; }
  std::optional<std::string> session_id(std::string_view, std::size_t, std::size_t, std::size_t) override {
    return std::nullopt;
  }
  std::optional<std::string> current_session_id(std::string_view, std::size_t, std::size_t) override {
    return std::nullopt;
  }
  void select_window(std::string_view, std::size_t) override {}
  void select_tab(std::string_view, std::size_t, std::size_t) override {}
  void select_session(std::string_view, std::size_t, std::size_t, std::size_t) override {}
  void activate_application(std::string_view) override {}
  std::optional<std::string> tab_tty(std::string_view, std::size_t, std::size_t) override { return std::nullopt; }
  void set_selected_tab(std::string_view, std::size_t, std::size_t) override {}
  void set_window_index(std::string_view, std::size_t, long) override {}
  bool open_application(std::string_view) override { return false; }
  std::optional<bool> activate_running_application(std::uint32_t, unsigned) override { return std::nullopt; }
};

}  // namespace

TerminalScripting& system_terminal_scripting() {
  static NoTerminalScripting instance;
  return instance;
}

}  // namespace platform
