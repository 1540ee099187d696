// Terminal target resolvers (cmux, tmux, terminal window), the iTerm2 and WezTerm
// identities of a context, and a session's target through its route.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_location/terminal_target_resolver.h"

#include <array>

#include "app_lib/agent_provider/provider.h"
#include "app_lib/delivery/services.h"
#include "app_lib/session_location/route_table.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "blocking.h"
#include "kivo_tovik_core/hooks/terminal.h"
#include "murmex_text_injection/cmux.h"
#include "murmex_text_injection/tui_targets/tmux.h"
#include "murmex_text_injection/wezterm.h"

namespace app_lib::session_location {
namespace {

namespace mti = murmex_text_injection;
using kivo_tovik_protocol::TerminalIntegrationCapability;

constexpr base::log::Target kTerminalTargetResolverLog{"app_lib::session_location::terminal_target_resolver"};

std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = base::text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string_view tty_name(std::string_view tty) {
  tty = base::text::trim(tty);
  if (tty.starts_with("/dev/")) tty.remove_prefix(5);
  return tty;
}

bool concerns_cmux(const TerminalContext& c) {
  return c.is_cmux || c.cmux_surface_id || c.cmux_panel_id || c.cmux_workspace_id || c.cmux_socket_path;
}

bool concerns_tmux(const TerminalContext& c) {
  return c.is_tmux || c.tmux_pane || c.tmux_session || c.tmux_socket_path || c.tmux_session_id || c.tmux_server_pid;
}

TuiTarget surface_target(const CmuxSurfaceInfo& surface, const TerminalContext& context,
                         std::optional<std::string> socket) {
  const std::optional<std::string> id =
      surface.surface_ref.empty() ? std::nullopt : std::optional<std::string>(surface.surface_ref);
  return TuiTarget{.id = "session-location-cmux-" + id.value_or("surface"),
                   .name = surface.title,
                   .backend = mti::types::CmuxBackend{.workspace_id = surface.workspace_ref,
                                                      .surface_id = id,
                                                      .panel_id = terminal_target_resolver::cmux_surface_panel(surface),
                                                      .socket_path = std::move(socket)},
                   .current_directory = context.current_directory};
}

std::optional<TuiTarget> first_match(const std::vector<CmuxSurfaceInfo>& surfaces, const TerminalContext& context,
                                     const std::optional<std::string>& socket) {
  for (const auto& surface : surfaces) {
    if (terminal_target_resolver::cmux_surface_matches_context(surface, context)) {
      return surface_target(surface, context, socket);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace terminal_target_resolver {

std::optional<std::string> cmux_surface_panel(const CmuxSurfaceInfo& surface) {
  auto raw = base::json::parse(surface.raw_json);
  if (!raw || !raw->is_object()) return std::nullopt;
  return mti::cmux::string_field(*raw, {"panel_id", "panelId", "panel_ref", "panelRef"});
}

bool cmux_surface_matches_context(const CmuxSurfaceInfo& surface, const TerminalContext& context) {
  const std::optional<std::string> surface_id =
      surface.surface_ref.empty() ? std::nullopt : std::optional<std::string>(surface.surface_ref);
  if (context.cmux_surface_id && surface_id && *context.cmux_surface_id == *surface_id) return true;
  if (context.cmux_surface_id) {
    if (auto raw = base::json::parse(surface.raw_json); raw && raw->is_object()) {
      for (const char* key : {"id", "uuid", "surface_id", "surfaceId"}) {
        const auto it = raw->find(key);
        if (it != raw->end() && it->is_string() && it->get<std::string>() == *context.cmux_surface_id) return true;
      }
    }
  }
  if (context.cmux_workspace_id && context.cmux_panel_id) {
    const auto panel = cmux_surface_panel(surface);
    if (panel && *panel == *context.cmux_panel_id && surface.workspace_ref == *context.cmux_workspace_id) return true;
  }
  if (context.process_id && surface.pid && *context.process_id == *surface.pid) return true;
  if (context.tty && surface.tty && tty_name(*context.tty) == tty_name(*surface.tty)) return true;
  return false;
}

TargetResult CmuxTerminalTargetResolver::resolve(const TerminalContext& context, const mti::Host& host) const {
  if (!concerns_cmux(context)) return std::optional<TuiTarget>{};
  if (auto socket = trimmed(context.cmux_socket_path)) {
    auto listed = mti::cmux::discover_cmux_surfaces_with_socket(socket, host);
    if (!listed) {
      kTerminalTargetResolverLog.debug("[TerminalTargetResolver] cmux context socket discovery failed: {}", listed.error());
    } else if (auto target = first_match(*listed, context, socket)) {
      return target;
    }
  }
  auto listed = mti::cmux::discover_cmux_surfaces(host);
  if (!listed) return std::unexpected(listed.error());
  if (auto target = first_match(*listed, context, std::nullopt)) return target;
  if (auto surface = trimmed(context.cmux_surface_id)) {
    return std::optional<TuiTarget>{TuiTarget{
        .id = "session-location-cmux-" + *surface,
        .name = "cmux " + *surface,
        .backend = mti::types::CmuxBackend{.workspace_id = context.cmux_workspace_id,
                                           .surface_id = *surface,
                                           .panel_id = context.cmux_panel_id,
                                           .socket_path = context.cmux_socket_path},
        .current_directory = context.current_directory}};
  }
  listed = mti::cmux::discover_cmux_surfaces(host);
  if (!listed) return std::unexpected(listed.error());
  return first_match(*listed, context, std::nullopt);
}

TargetResult TmuxTerminalTargetResolver::resolve(const TerminalContext& context, const mti::Host& host) const {
  if (!concerns_tmux(context)) return std::optional<TuiTarget>{};
  return tui_targets::tmux::resolve_tmux_target_by_context(context, host);
}

TargetResult TerminalWindowTargetResolver::resolve(const TerminalContext& context, const mti::Host&) const {
  return terminal_app_target_by_context(context);
}

namespace {

// A Linux terminal by the program name its variables give it: its application id (X11
// class, Wayland app id, desktop entry: matched as a bundle identifier is), its executable
// and the name it shows.
struct LinuxTerminal {
  std::string_view program;
  std::string_view app_id;
  std::string_view executable;
  std::string_view display;
};
constexpr std::array<LinuxTerminal, 7> kLinuxTerminals{{
    {"gnome-terminal", "org.gnome.Terminal", "gnome-terminal-server", "GNOME Terminal"},
    {"konsole", "org.kde.konsole", "konsole", "Konsole"},
    {"kitty", "kitty", "kitty", "kitty"},
    {"alacritty", "Alacritty", "alacritty", "Alacritty"},
    {"foot", "foot", "foot", "foot"},
    {"tilix", "com.gexperts.Tilix", "tilix", "Tilix"},
    {"vscode", "code", "code", "Visual Studio Code"},
}};

bool macos_terminal(const std::optional<std::string>& program) {
  return !program || *program == "iTerm" || *program == "iTerm2" || *program == "iTerm.app" ||
         *program == "ghostty" || *program == "Ghostty" || *program == "Terminal" || *program == "terminal" ||
         *program == "Apple_Terminal";
}

TuiTarget window_target(const TerminalContext& context, mti::types::TuiCarrierApp carrier) {
  std::string name = carrier.display_name.value_or("");
  return TuiTarget{.id = "session-location-terminal-app",
                   .name = std::move(name),
                   .backend = mti::types::TerminalWindowBackend{.carrier_app = std::move(carrier),
                                                                .title_keywords = {},
                                                                .process_id = context.process_id,
                                                                .tty = context.tty},
                   .current_directory = context.current_directory};
}

}  // namespace

TargetResult terminal_app_target_by_context(const TerminalContext& context) {
  if (!context.process_id && !context.tty) return std::optional<TuiTarget>{};
  std::optional<std::string> program = trimmed(context.terminal_program);
  const std::optional<std::string> given_bundle = trimmed(context.terminal_bundle_id);
  // A terminal that names neither itself nor a bundle: the program that drives the
  // agent's terminal, as /proc shows it.
  if (!program && !given_bundle && context.process_id) {
    program = kivo_tovik_core::hooks::terminal::terminal_emulator_program(*context.process_id);
  }
  if (!given_bundle && !macos_terminal(program)) {
    // A Linux terminal goes by its own names, never by a macOS application's.
    for (const auto& known : kLinuxTerminals) {
      if (!base::text::equals_ignore_ascii_case(*program, known.program)) continue;
      return std::optional<TuiTarget>{window_target(context, {.macos_bundle_id = std::string(known.app_id),
                                                              .macos_app_name = std::string(known.program),
                                                              .windows_exe = std::string(known.executable),
                                                              .windows_app_user_model_id = std::nullopt,
                                                              .display_name = std::string(known.display)})};
    }
    return std::optional<TuiTarget>{window_target(context, {.macos_bundle_id = std::nullopt,
                                                            .macos_app_name = *program,
                                                            .windows_exe = *program,
                                                            .windows_app_user_model_id = std::nullopt,
                                                            .display_name = *program})};
  }
  if (!program && !given_bundle) {
    // Nothing names the terminal: no macOS application stands in for it.
    return std::optional<TuiTarget>{window_target(context, {.macos_bundle_id = std::nullopt,
                                                            .macos_app_name = "Terminal",
                                                            .windows_exe = std::nullopt,
                                                            .windows_app_user_model_id = std::nullopt,
                                                            .display_name = "Terminal"})};
  }
  std::string bundle;
  if (given_bundle) {
    bundle = *given_bundle;
  } else if (program && (*program == "iTerm" || *program == "iTerm2" || *program == "iTerm.app")) {
    bundle = "com.googlecode.iterm2";
  } else if (program && (*program == "ghostty" || *program == "Ghostty")) {
    bundle = "com.mitchellh.ghostty";
  } else {
    bundle = "com.apple.Terminal";
  }
  std::string app_name;
  if (!program || *program == "terminal" || *program == "Apple_Terminal") {
    app_name = "Terminal";
  } else if (*program == "iTerm" || *program == "iTerm2") {
    app_name = "iTerm";
  } else {
    app_name = *program;
  }
  const std::string display = app_name.ends_with(".app") ? app_name : app_name + ".app";
  return std::optional<TuiTarget>{window_target(context, {.macos_bundle_id = bundle,
                                                          .macos_app_name = app_name,
                                                          .windows_exe = std::nullopt,
                                                          .windows_app_user_model_id = std::nullopt,
                                                          .display_name = display})};
}

TargetResult resolve_terminal_target(const TerminalContext& context, const mti::Host& host) {
  const std::array<const TerminalTargetResolver*, 3> resolvers{&CMUX_RESOLVER, &TMUX_RESOLVER,
                                                               &TERMINAL_WINDOW_RESOLVER};
  for (const auto* resolver : resolvers) {
    auto resolved = resolver->resolve(context, host);
    if (!resolved) return resolved;
    if (!*resolved) continue;
    kTerminalTargetResolverLog.debug("[TerminalTargetResolver] resolved kind={} context_pid={}", resolver->kind(),
               context.process_id ? "Some(" + std::to_string(*context.process_id) + ")" : std::string("None"));
    if (!(*resolved)->current_directory) (*resolved)->current_directory = context.current_directory;
    return resolved;
  }
  return std::optional<TuiTarget>{};
}

TargetResult resolve_terminal_api_target(const TerminalContext& context, std::string_view integration,
                                         const mti::Host& host) {
  if (integration == "cmux") return CMUX_RESOLVER.resolve(context, host);
  if (integration == "tmux") return TMUX_RESOLVER.resolve(context, host);
  return std::optional<TuiTarget>{};
}

}  // namespace terminal_target_resolver

namespace iterm2 {

std::optional<std::string> context_session_identity(const TerminalContext& context) {
  for (const auto& integration : context.integrations) {
    if (!base::text::equals_ignore_ascii_case(integration.id, "iterm2")) continue;
    for (const auto capability : integration.capabilities) {
      if (capability == TerminalIntegrationCapability::kApiIntegration) return trimmed(context.iterm_session_id);
    }
  }
  return std::nullopt;
}

}  // namespace iterm2

namespace wezterm {

std::optional<WezTermIdentity> context_identity(const TerminalContext& context) {
  // tmux hands the environment its server started with to every pane, so WezTerm's pane
  // id reaches an agent in tmux inside WezTerm: tmux, the innermost carrier, is the
  // session's route then.
  if (trimmed(context.tmux_pane) && (context.is_tmux || trimmed(context.tmux_session))) return std::nullopt;
  auto pane = trimmed(context.wezterm_pane_id);
  if (!pane) return std::nullopt;
  return WezTermIdentity{std::move(*pane), trimmed(context.wezterm_unix_socket)};
}

std::string identity_generation_value(const WezTermIdentity& identity) {
  return "pane=" + identity.pane_id + ";socket=" + identity.unix_socket.value_or("");
}

boost::asio::awaitable<base::Status> activate_identity(AppHandle app, WezTermIdentity identity) {
  const AppHandle handle = std::move(app);
  const WezTermIdentity pane = std::move(identity);
  mti::Host host = injection_host();
  auto activation = [pane, host = std::move(host)]() -> base::Status {
    return mti::wezterm::activate_wezterm_pane(pane.pane_id, pane.unix_socket, host);
  };
  co_return co_await detail::off_worker(handle, "join WezTerm activation: ", std::move(activation));
}

}  // namespace wezterm

TargetResult resolve_session_target(std::string_view provider_key, std::string_view session_id,
                                    const mti::Host& host) {
  const auto route = find_session_route(provider_key, session_id);
  if (!route || !route->terminal_context) return std::optional<TuiTarget>{};
  const TerminalContext& context = *route->terminal_context;
  if (base::text::trim(provider_key) == "codex" && context.terminal_bundle_id &&
      base::text::trim(*context.terminal_bundle_id) == "com.openai.codex") {
    return std::optional<TuiTarget>{};
  }
  return terminal_target_resolver::resolve_terminal_target(context, host);
}

TargetResult resolve_session_location_target(std::string provider, std::string session_id, const mti::Host& host) {
  const auto key = session_store::hook_provider_key(provider);
  if (!key) return std::optional<TuiTarget>{};
  const std::string_view session = base::text::trim(session_id);
  if (session.empty()) return std::optional<TuiTarget>{};
  return resolve_session_target(*key, session, host);
}

const mti::Host& injection_host() { return delivery::delivery_services().injection_host; }

}  // namespace app_lib::session_location
