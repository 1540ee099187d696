// Builds the envelope of one hook event with its terminal context.
#include "kivo_hook_bridge/envelope.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "kivo_tovik_core/hooks/terminal_context.h"
#include "kivo_tovik_core/hooks/agent_navigation.h"
#include "kivo_tovik_core/hooks/agent_process.h"
#include "kivo_tovik_core/hooks/terminal.h"
#include "kivo_tovik_core/hooks/terminal_context.h"

namespace kivo_hook_bridge {

namespace {

using kivo_tovik_core::hooks::session::first_string_context;
using kivo_tovik_core::hooks::session::first_u32_context;

struct EventName {
  HookEventType event;
  std::string_view kebab;
  std::string_view snake;
};

constexpr std::array<EventName, 9> kEventNames = {{
    {HookEventType::kSessionStart, "session-start", "session_start"},
    {HookEventType::kUserPromptSubmit, "user-prompt-submit", "user_prompt_submit"},
    {HookEventType::kPreToolUse, "pre-tool-use", "pre_tool_use"},
    {HookEventType::kPostToolUse, "post-tool-use", "post_tool_use"},
    {HookEventType::kStop, "stop", "stop"},
    {HookEventType::kSessionEnd, "session-end", "session_end"},
    {HookEventType::kSubagentStop, "subagent-stop", "subagent_stop"},
    {HookEventType::kNotification, "notification", "notification"},
    {HookEventType::kPermissionRequest, "permission-request", "permission_request"},
}};

std::optional<std::string> non_empty_trimmed(std::string_view part) {
  const std::string_view trimmed = base::text::trim(part);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Both or neither of the sources give a value: the environment first.
std::optional<std::string> env_or(const ProcessFacts& f, std::string_view name, const base::json::Value& hook,
                                  kivo_tovik_core::hooks::session::KeyList keys) {
  if (auto v = env_value(f.env, name)) return v;
  if (keys.size() == 0) return std::nullopt;
  return first_string_context(hook, keys);
}

}  // namespace

kivo_tovik_protocol::Uuid random_uuid_v4() {
  base::Uuid::Bytes bytes{};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < bytes.size()) {
    // No kernel generator: the identifier only has to be unique, so the clock and the
    // process id stand in.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto pid = static_cast<std::uint64_t>(::getpid());
    for (std::size_t i = 0; i < 8; ++i) {
      bytes[i] = static_cast<std::uint8_t>(now >> (8 * i));
      bytes[8 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return kivo_tovik_protocol::Uuid(base::Uuid(bytes));
}

base::Result<HookEventType> parse_event_type(std::string_view text) {
  for (const auto& name : kEventNames) {
    if (text == name.kebab || text == name.snake) return name.event;
  }
  return base::fail("unknown event type: " + std::string(text));
}

bool expects_response(HookEventType event) noexcept {
  return event == HookEventType::kPreToolUse || event == HookEventType::kPermissionRequest;
}

ProcessFacts ProcessFacts::current(std::string program_path) {
  ProcessFacts facts;
  facts.env = base::process_env();
  facts.process_id = static_cast<std::uint32_t>(::getpid());
  const pid_t parent = ::getppid();
  facts.parent_process_id = parent >= 1 ? static_cast<std::uint32_t>(parent) : 0;
  facts.program_path = std::move(program_path);
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (!error) facts.current_directory = cwd.string();
  return facts;
}

std::optional<std::string> env_value(const base::EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  const auto value = env(name);
  if (!value || !base::text::is_valid_utf8(*value)) return std::nullopt;
  return non_empty_trimmed(*value);
}

TerminalContext build_terminal_context(const base::json::Value& hook, const ProcessFacts& f) {
  TerminalContext c;
  c.platform = "macos";
  c.parent_process_id = f.parent_process_id >= 1
                            ? std::optional<std::uint32_t>(f.parent_process_id)
                            : first_u32_context(hook, {"parent_process_id", "parentProcessId", "ppid"});
  // The agent process is the one that ran the bridge (a shell that ran it execs it): the
  // bridge's own pid is gone by the time anyone reads the context. Hook shells that run
  // the bridge without exec'ing it (dash's `sh -c`, `bash -lc`, a wrapper script) are
  // gone as soon as the bridge is: the agent is the nearest ancestor that is no such
  // shell, seen now while the shells still wait for us.
  const std::string name = std::filesystem::path(f.program_path).filename().string();
  if (f.parent_process_id >= 1) {
    c.process_id =
        kivo_tovik_core::hooks::session::hook_agent_process(f.parent_process_id).value_or(f.parent_process_id);
  }
  if (!name.empty() && base::text::is_valid_utf8(name)) c.process_name = name;
  c.tty = env_or(f, "TTY", hook, {"tty", "terminal_tty", "terminalTty"});
  // Linux shells export no TTY: the agent's (our parent's) controlling terminal.
  if (!c.tty) c.tty = kivo_tovik_core::hooks::terminal::controlling_terminal(f.parent_process_id);
  if (f.current_directory && base::text::is_valid_utf8(*f.current_directory)) {
    c.current_directory = f.current_directory;
  } else {
    c.current_directory = first_string_context(hook, {"cwd", "pwd"});
  }

  c.terminal_program = env_value(f.env, "TERM_PROGRAM");
  if (!c.terminal_program && env_value(f.env, "WT_SESSION")) c.terminal_program = "WindowsTerminal";
  if (!c.terminal_program && env_value(f.env, "ConEmuANSI")) c.terminal_program = "ConEmu";
  if (!c.terminal_program) c.terminal_program = kivo_tovik_core::hooks::terminal::linux_terminal_program(f.env);
  c.terminal_program_version = env_value(f.env, "TERM_PROGRAM_VERSION");
  c.terminal_bundle_id = env_value(f.env, "__CFBundleIdentifier");
  if (!c.terminal_bundle_id) c.terminal_bundle_id = kivo_tovik_core::hooks::session::infer_bundle_id(c.terminal_program);
  c.terminal_session_id = env_value(f.env, "TERM_SESSION_ID");
  c.iterm_session_id = env_value(f.env, "ITERM_SESSION_ID");
  c.wezterm_pane_id = env_or(f, "WEZTERM_PANE", hook, {"wezterm_pane_id", "weztermPaneId", "WEZTERM_PANE"});
  c.wezterm_unix_socket =
      env_or(f, "WEZTERM_UNIX_SOCKET", hook, {"wezterm_unix_socket", "weztermUnixSocket", "WEZTERM_UNIX_SOCKET"});
  c.windows_terminal_session_id = env_value(f.env, "WT_SESSION");
  c.tmux_session = env_or(f, "TMUX", hook, {"tmux"});
  c.tmux_pane = env_or(f, "TMUX_PANE", hook, {"tmux_pane"});

  // "socket path,server pid,session": only the first two commas split.
  if (c.tmux_session) {
    const std::string_view value = *c.tmux_session;
    const std::size_t first = value.find(',');
    c.tmux_socket_path = non_empty_trimmed(value.substr(0, first));
    if (first != std::string_view::npos) {
      const std::string_view rest = value.substr(first + 1);
      const std::size_t second = rest.find(',');
      c.tmux_server_pid = parse_u32(base::text::trim(rest.substr(0, second)));
      if (second != std::string_view::npos) c.tmux_session_id = non_empty_trimmed(rest.substr(second + 1));
    }
  }
  if (!c.tmux_socket_path) c.tmux_socket_path = first_string_context(hook, {"tmux_socket_path"});
  if (!c.tmux_server_pid) c.tmux_server_pid = first_u32_context(hook, {"tmux_server_pid"});
  if (!c.tmux_session_id) c.tmux_session_id = first_string_context(hook, {"tmux_session_id"});

  c.cmux_surface_id = env_or(f, "CMUX_SURFACE_ID", hook, {"cmux_surface_id"});
  c.cmux_panel_id = env_or(f, "CMUX_PANEL_ID", hook, {"cmux_panel_id"});
  c.cmux_tab_id = env_or(f, "CMUX_TAB_ID", hook, {"cmux_tab_id"});
  c.cmux_workspace_id = env_or(f, "CMUX_WORKSPACE_ID", hook, {"cmux_workspace_id"});
  c.cmux_socket_path = env_value(f.env, "CMUX_SOCKET_PATH");
  if (!c.cmux_socket_path) c.cmux_socket_path = env_or(f, "CMUX_SOCKET", hook, {"cmux_socket_path"});
  c.ghostty_surface_id = env_or(f, "GHOSTTY_SURFACE_ID", hook, {"ghostty_surface_id"});

  c.is_tmux = c.tmux_session.has_value() || c.tmux_pane.has_value();
  c.is_cmux = (c.terminal_program && base::text::equals_ignore_ascii_case(*c.terminal_program, "cmux")) ||
              c.terminal_bundle_id == "com.cmuxterm.app" || c.cmux_surface_id || c.cmux_panel_id || c.cmux_tab_id ||
              c.cmux_workspace_id || c.cmux_socket_path;
  c.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(c);
  return c;
}

base::Result<BridgeEnvelope> build_envelope(const AgentProvider& provider, HookEventType event,
                                            std::string_view stdin_bytes, const ProcessFacts& facts) {
  base::json::Value hook = base::json::Value::object();
  if (!stdin_bytes.empty()) {
    auto parsed = base::json::parse(stdin_bytes);
    if (!parsed) return base::fail("invalid stdin JSON: " + parsed.error());
    hook = std::move(*parsed);
  }
  BridgeEnvelope e;
  e.id = random_uuid_v4();
  e.provider = provider;
  e.event_type = event;
  e.session_id = "unknown";
  if (hook.is_object()) {
    if (auto it = hook.find("session_id"); it != hook.end() && it->is_string()) e.session_id = it->get<std::string>();
    if (auto it = hook.find("tool_name"); it != hook.end() && it->is_string()) e.tool_name = it->get<std::string>();
    if (auto it = hook.find("tool_input"); it != hook.end()) e.tool_input = *it;
  }
  e.terminal_context = build_terminal_context(hook, facts);
  e.context = hook.is_object() ? std::move(hook) : base::json::Value::object();
  e.agent_navigation = kivo_tovik_core::hooks::agent_navigation::resolve_agent_navigation(provider, e.session_id);
  e.expects_response = expects_response(event);
  return e;
}

}  // namespace kivo_hook_bridge
