// Terminal context from an envelope's record or context map, and its merge.
#include "kivo_tovik_core/hooks/terminal_context.h"

#include <charconv>

#include "base/text.h"
#include "kivo_tovik_core/hooks/terminal.h"

namespace kivo_tovik_core::hooks::session {

namespace {

using base::json::Value;

const Value* lookup(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

// A trimmed decimal u32 with one optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  text = base::text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


TerminalContext derive_from_map(const Value& map) {
  TerminalContext c;
  c.terminal_program = first_string_context(map, {"terminal_program", "terminalProgram", "TERM_PROGRAM"});
  c.terminal_program_version =
      first_string_context(map, {"terminal_program_version", "terminalProgramVersion", "TERM_PROGRAM_VERSION"});
  c.terminal_bundle_id = first_string_context(map, {"terminal_bundle_id", "terminalBundleId", "__CFBundleIdentifier"});
  if (!c.terminal_bundle_id) c.terminal_bundle_id = infer_bundle_id(c.terminal_program);
  c.tmux_session = first_string_context(map, {"tmux", "TMUX"});
  c.tmux_pane = first_string_context(map, {"tmux_pane", "TMUX_PANE"});
  c.wezterm_pane_id = first_string_context(map, {"wezterm_pane_id", "weztermPaneId", "WEZTERM_PANE"});
  c.wezterm_unix_socket = first_string_context(map, {"wezterm_unix_socket", "weztermUnixSocket", "WEZTERM_UNIX_SOCKET"});

  // The tmux value is "socket,server pid,session": only the first two commas split.
  if (c.tmux_session) {
    const std::string_view value = *c.tmux_session;
    const std::size_t first = value.find(',');
    const std::string_view socket = base::text::trim(value.substr(0, first));
    if (!socket.empty()) c.tmux_socket_path = std::string(socket);
    if (first != std::string_view::npos) {
      const std::string_view rest = value.substr(first + 1);
      const std::size_t second = rest.find(',');
      c.tmux_server_pid = parse_u32(rest.substr(0, second));
      if (second != std::string_view::npos) {
        const std::string_view session = base::text::trim(rest.substr(second + 1));
        if (!session.empty()) c.tmux_session_id = std::string(session);
      }
    }
  }
  if (!c.tmux_socket_path) c.tmux_socket_path = first_string_context(map, {"tmux_socket_path", "tmuxSocketPath"});
  if (!c.tmux_server_pid) c.tmux_server_pid = first_u32_context(map, {"tmux_server_pid", "tmuxServerPid"});
  if (!c.tmux_session_id) c.tmux_session_id = first_string_context(map, {"tmux_session_id", "tmuxSessionId"});

  c.cmux_surface_id = first_string_context(map, {"cmux_surface_id", "CMUX_SURFACE_ID"});
  c.cmux_panel_id = first_string_context(map, {"cmux_panel_id", "CMUX_PANEL_ID"});
  c.cmux_tab_id = first_string_context(map, {"cmux_tab_id", "CMUX_TAB_ID"});
  c.cmux_workspace_id = first_string_context(map, {"cmux_workspace_id", "CMUX_WORKSPACE_ID"});
  c.cmux_socket_path = first_string_context(map, {"cmux_socket_path", "CMUX_SOCKET_PATH", "CMUX_SOCKET"});
  c.ghostty_surface_id = first_string_context(map, {"ghostty_surface_id", "GHOSTTY_SURFACE_ID"});
  c.platform = first_string_context(map, {"platform", "os"});
  c.process_id = first_u32_context(map, {"process_id", "processId", "pid"});
  c.parent_process_id = first_u32_context(map, {"parent_process_id", "parentProcessId", "parent_pid", "parentPid", "ppid"});
  c.process_name = first_string_context(map, {"process_name", "processName"});
  c.tty = first_string_context(map, {"tty", "terminal_tty", "terminalTty"});
  c.current_directory = first_string_context(map, {"current_directory", "currentDirectory", "cwd", "pwd"});
  c.terminal_session_id = first_string_context(map, {"terminal_session_id", "terminalSessionId", "TERM_SESSION_ID"});
  c.iterm_session_id = first_string_context(map, {"iterm_session_id", "itermSessionId", "ITERM_SESSION_ID"});
  c.windows_terminal_session_id =
      first_string_context(map, {"windows_terminal_session_id", "windowsTerminalSessionId", "WT_SESSION"});

  c.is_tmux = c.tmux_session.has_value() || c.tmux_pane.has_value();
  c.is_cmux = (c.terminal_program && base::text::equals_ignore_ascii_case(*c.terminal_program, "cmux")) ||
              c.terminal_bundle_id == "com.cmuxterm.app" || c.cmux_surface_id || c.cmux_panel_id || c.cmux_tab_id ||
              c.cmux_workspace_id || c.cmux_socket_path;
  c.integrations = terminal::resolve_terminal_integrations(c);
  return c;
}

template <class T>
void take(std::optional<T>& stored, const std::optional<T>& incoming) {
  if (incoming) stored = incoming;
}

}  // namespace

std::optional<std::string> infer_bundle_id(const std::optional<std::string>& program) {
  if (!program) return std::nullopt;
  const std::string& p = *program;
  if (p == "cmux") return "com.cmuxterm.app";
  if (p == "iTerm2" || p == "iTerm.app") return "com.googlecode.iterm2";
  if (p == "ghostty" || p == "Ghostty") return "com.mitchellh.ghostty";
  if (p == "WezTerm" || p == "wezterm") return "com.github.wez.wezterm";
  if (p == "Terminal" || p == "terminal" || p == "Apple_Terminal") return "com.apple.Terminal";
  return std::nullopt;
}

std::optional<std::string> first_string_context(const Value& context, KeyList keys) {
  for (const std::string_view key : keys) {
    const Value* v = lookup(context, key);
    if (v == nullptr) continue;
    if (const auto* s = v->get_ptr<const std::string*>()) {
      const std::string_view trimmed = base::text::trim(*s);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> first_u32_context(const Value& context, KeyList keys) {
  for (const std::string_view key : keys) {
    const Value* v = lookup(context, key);
    if (v == nullptr) continue;
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
    } else if (v->is_number_integer()) {
      const auto n = v->get<std::int64_t>();
      if (n >= 0 && n <= 0xFFFFFFFF) return static_cast<std::uint32_t>(n);
    } else if (const auto* s = v->get_ptr<const std::string*>()) {
      if (auto parsed = parse_u32(*s)) return parsed;
    }
  }
  return std::nullopt;
}

std::optional<TerminalContext> envelope_terminal_context(const BridgeEnvelope& envelope) {
  if (!envelope.terminal_context.is_empty()) {
    TerminalContext copy = envelope.terminal_context;
    if (copy.integrations.empty()) copy.integrations = terminal::resolve_terminal_integrations(copy);
    return copy;
  }
  TerminalContext derived = derive_from_map(envelope.context);
  if (derived.is_empty()) return std::nullopt;
  return derived;
}

void merge_terminal_context(std::optional<TerminalContext>& stored, const std::optional<TerminalContext>& incoming) {
  if (!incoming) return;
  if (!stored) {
    stored = incoming;
    return;
  }
  TerminalContext& s = *stored;
  const TerminalContext& in = *incoming;
  take(s.platform, in.platform);
  take(s.process_id, in.process_id);
  take(s.parent_process_id, in.parent_process_id);
  take(s.process_name, in.process_name);
  take(s.tty, in.tty);
  take(s.current_directory, in.current_directory);
  take(s.terminal_program, in.terminal_program);
  take(s.terminal_program_version, in.terminal_program_version);
  take(s.terminal_bundle_id, in.terminal_bundle_id);
  take(s.terminal_session_id, in.terminal_session_id);
  take(s.iterm_session_id, in.iterm_session_id);
  take(s.wezterm_pane_id, in.wezterm_pane_id);
  take(s.wezterm_unix_socket, in.wezterm_unix_socket);
  take(s.windows_terminal_session_id, in.windows_terminal_session_id);
  take(s.tmux_session, in.tmux_session);
  take(s.tmux_pane, in.tmux_pane);
  take(s.tmux_socket_path, in.tmux_socket_path);
  take(s.tmux_server_pid, in.tmux_server_pid);
  take(s.tmux_session_id, in.tmux_session_id);
  take(s.cmux_surface_id, in.cmux_surface_id);
  take(s.cmux_panel_id, in.cmux_panel_id);
  take(s.cmux_tab_id, in.cmux_tab_id);
  take(s.cmux_workspace_id, in.cmux_workspace_id);
  take(s.cmux_socket_path, in.cmux_socket_path);
  take(s.ghostty_surface_id, in.ghostty_surface_id);
  s.is_tmux = s.is_tmux || in.is_tmux;
  s.is_cmux = s.is_cmux || in.is_cmux;
  if (!in.integrations.empty()) s.integrations = in.integrations;
}

}  // namespace kivo_tovik_core::hooks::session
