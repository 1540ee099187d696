// Terminal integrations of a context, first matching terminal row wins.
#include "kivo_tovik_core/hooks/terminal.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/text.h"

namespace kivo_tovik_core::hooks::terminal {

namespace {

using kivo_tovik_protocol::TerminalIntegrationCapability;

bool matches(const std::optional<std::string>& value, std::string_view expected) {
  return value && base::text::equals_ignore_ascii_case(*value, expected);
}

std::optional<TerminalIntegration> terminal_entry(const TerminalContext& c) {
  const auto& program = c.terminal_program;
  const auto& bundle = c.terminal_bundle_id;
  if (c.is_cmux || matches(program, "cmux") || matches(bundle, "com.cmuxterm.app") || c.cmux_surface_id ||
      c.cmux_panel_id || c.cmux_tab_id || c.cmux_workspace_id || c.cmux_socket_path) {
    std::optional<std::string> link;
    if (c.cmux_workspace_id && c.cmux_surface_id) {
      link = "cmux://workspace/" + percent_encode_component(*c.cmux_workspace_id) + "/surface/" +
             percent_encode_component(*c.cmux_surface_id);
    }
    return integration("cmux", true, std::move(link));
  }
  if (matches(bundle, "com.googlecode.iterm2") || matches(program, "iTerm2") || matches(program, "iTerm.app") ||
      c.iterm_session_id) {
    std::optional<std::string> link;
    if (c.iterm_session_id) link = "iterm2:///reveal?sessionid=" + percent_encode_component(*c.iterm_session_id);
    return integration("iterm2", true, std::move(link));
  }
  if (matches(bundle, "com.github.wez.wezterm") || matches(program, "wezterm") || c.wezterm_pane_id ||
      c.wezterm_unix_socket) {
    return integration("wezterm", false, std::nullopt);
  }
  if (matches(bundle, "com.mitchellh.ghostty") || matches(program, "ghostty") || c.ghostty_surface_id) {
    return integration("ghostty", false, std::nullopt);
  }
  if (matches(bundle, "com.apple.Terminal") || matches(program, "Terminal") || matches(program, "Apple_Terminal")) {
    return integration("apple_terminal", false, std::nullopt);
  }
  if (matches(program, "WindowsTerminal") || c.windows_terminal_session_id) {
    return integration("windows_terminal", false, std::nullopt);
  }
  if (is_conemu(c)) return integration("conemu", false, std::nullopt);
  // The Linux terminals, by the program name the bridge gives them (TERM_PROGRAM, or what
  // `linux_terminal_program` reads from their own variables).
  for (const char* id : {"vscode", "gnome-terminal", "konsole", "kitty", "alacritty", "foot", "tilix", "vte"}) {
    if (!matches(program, id)) continue;
    std::string name(id);
    std::replace(name.begin(), name.end(), '-', '_');
    return integration(std::move(name), false, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

std::vector<TerminalIntegration> resolve_terminal_integrations(const TerminalContext& context) {
  std::vector<TerminalIntegration> list;
  if (auto entry = terminal_entry(context)) push_unique(list, std::move(*entry));
  if (context.is_tmux || context.tmux_session || context.tmux_pane || context.tmux_socket_path) {
    push_unique(list, integration("tmux", false, std::nullopt));
  }
  return list;
}

TerminalIntegration integration(std::string id, bool with_deep_link, std::optional<std::string> deep_link) {
  TerminalIntegration out;
  out.id = std::move(id);
  if (with_deep_link) out.capabilities.push_back(TerminalIntegrationCapability::kDeepLink);
  out.capabilities.push_back(TerminalIntegrationCapability::kApiIntegration);
  out.deep_link = std::move(deep_link);
  return out;
}

void push_unique(std::vector<TerminalIntegration>& list, TerminalIntegration integration) {
  const bool listed =
      std::any_of(list.begin(), list.end(), [&](const TerminalIntegration& i) { return i.id == integration.id; });
  if (!listed) list.push_back(std::move(integration));
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

bool is_conemu(const TerminalContext& context) { return matches(context.terminal_program, "conemu"); }

std::optional<std::string> linux_terminal_program(const base::EnvLookup& env) {
  if (!env) return std::nullopt;
  const auto set = [&](std::string_view name) {
    const auto value = env(name);
    return value && !base::text::trim(*value).empty();
  };
  // TERM is the innermost terminal's own (the others are inherited by a terminal started
  // from another one), where it names the terminal at all; tmux and screen replace it.
  if (const auto term = env("TERM")) {
    const std::string_view t = base::text::trim(*term);
    if (t == "xterm-kitty") return "kitty";
    if (t == "alacritty" || t == "alacritty-direct") return "alacritty";
    if (t == "foot" || t.starts_with("foot-")) return "foot";
    if (t == "xterm-ghostty") return "ghostty";
  }
  if (set("KONSOLE_VERSION")) return "konsole";
  if (set("KITTY_WINDOW_ID")) return "kitty";
  if (set("ALACRITTY_WINDOW_ID")) return "alacritty";
  if (set("GNOME_TERMINAL_SCREEN") || set("GNOME_TERMINAL_SERVICE")) return "gnome-terminal";
  if (set("TILIX_ID")) return "tilix";
  if (set("VTE_VERSION")) return "vte";
  return std::nullopt;
}

std::optional<std::string> controlling_terminal(std::uint32_t pid, const std::filesystem::path& proc_root) {
  if (pid == 0) return std::nullopt;
  std::ifstream in(proc_root / std::to_string(pid) / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid pgrp session tty_nr ...": the name may hold spaces and ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long long ppid = 0;
  long long pgrp = 0;
  long long session = 0;
  long long tty_nr = 0;
  if (!(fields >> state >> ppid >> pgrp >> session >> tty_nr) || tty_nr <= 0) return std::nullopt;
  const auto number = static_cast<unsigned long long>(tty_nr);
  const unsigned long long major = (number >> 8) & 0xFFF;
  const unsigned long long minor = (number & 0xFF) | ((number >> 12) & 0xFFF00);
  // Pseudo terminals are majors 136 to 143 (/dev/pts/N); the consoles are major 4.
  if (major >= 136 && major <= 143) return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
  if (major == 4 && minor < 64) return "/dev/tty" + std::to_string(minor);
  return std::nullopt;
}

namespace {

struct ProcStat {
  long long ppid = 0;
  long long tty_nr = 0;
};

std::optional<ProcStat> proc_stat(std::uint32_t pid, const std::filesystem::path& proc_root) {
  std::ifstream in(proc_root / std::to_string(pid) / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  ProcStat out;
  long long pgrp = 0;
  long long session = 0;
  if (!(fields >> state >> out.ppid >> pgrp >> session >> out.tty_nr)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> terminal_emulator_program(std::uint32_t pid, const std::filesystem::path& proc_root) {
  const auto agent = pid == 0 ? std::nullopt : proc_stat(pid, proc_root);
  if (!agent || agent->tty_nr <= 0) return std::nullopt;
  // Up the parents while they share the agent's terminal; the first that does not is the
  // program that drives it (a terminal keeps its pseudo terminal's other end, not as its
  // controlling terminal).
  long long current = agent->ppid;
  for (int step = 0; step < 64 && current > 1; ++step) {
    const auto id = static_cast<std::uint32_t>(current);
    const auto stat = proc_stat(id, proc_root);
    if (!stat) return std::nullopt;
    if (stat->tty_nr != agent->tty_nr) {
      std::error_code error;
      const auto exe = std::filesystem::read_symlink(proc_root / std::to_string(id) / "exe", error);
      if (!error && !exe.filename().empty()) return exe.filename().string();
      std::ifstream comm(proc_root / std::to_string(id) / "comm");
      std::string name;
      if (std::getline(comm, name) && !base::text::trim(name).empty()) return std::string(base::text::trim(name));
      return std::nullopt;
    }
    current = stat->ppid;
  }
  return std::nullopt;
}

}  // namespace kivo_tovik_core::hooks::terminal
