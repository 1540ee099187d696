// Terminal integrations of a context, first matching terminal row wins.
#include "kivo_tovik_core/hooks/terminal.h"

#include <algorithm>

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

}  // namespace kivo_tovik_core::hooks::terminal
