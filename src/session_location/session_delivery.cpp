// Revalidation of a session delivery lease just before text goes in, direct injection
// into tmux and cmux panes, the agent session reply command, and the check that a
// route's pane still belongs to the session before anything is typed into it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/agent_session_conversation/observed.h"
#include "app_lib/delivery/provider_composer.h"
#include "app_lib/session_location/activation.h"
#include "app_lib/session_location/route_table.h"
#include "app_lib/session_location/voice.h"
#include "base/log.h"
#include "base/text.h"
#include "blocking.h"
#include "kivo_tovik_core/hooks/session_store.h"
#include "murmex_text_injection/cmux.h"
#include "murmex_text_injection/inject.h"
#include "murmex_text_injection/platform.h"
#include "murmex_text_injection/tmux.h"

namespace app_lib::session_location::voice {
namespace {

namespace mti = murmex_text_injection;
namespace observed = agent_session_conversation::observed;
using delivery::SessionRevalidation;

constexpr base::log::Target kSessionDeliveryLog{"app_lib::session_location::voice"};

SessionRevalidation refused(std::string message) { return SessionRevalidation{std::move(message)}; }

std::string_view tty_name(std::string_view tty) {
  tty = base::text::trim(tty);
  if (tty.starts_with("/dev/")) tty.remove_prefix(5);
  return tty;
}

bool always_wanted() { return true; }

// What the session's observed entry says: unknown, ended, or live.
enum class Observed : std::uint8_t { Unknown, Ended, Live };

boost::asio::awaitable<Observed> observed_state(AppHandle app, std::string provider, std::string session) {
  const AppHandle handle = std::move(app);
  const auto identity = agent_session_conversation::identity::AgentSessionIdentity::make(provider, session);
  auto state = handle.try_state<observed::ObservedAgentSessionsState>();
  if (!identity || !state) co_return Observed::Unknown;
  auto guard = co_await state->lock.read();
  const auto& sessions = state->sessions.sessions();
  const auto it = sessions.find(*identity);
  if (it == sessions.end()) co_return Observed::Unknown;
  co_return it->second.phase == kivo_tovik_protocol::SessionPhase::kEnded ? Observed::Ended : Observed::Live;
}

// One pane of the server our tmux reaches: its tty, the server's pid and the pid of the
// pane's first process.
struct PaneFacts {
  std::optional<std::string> tty;
  std::optional<std::uint32_t> server_pid;
  std::optional<std::uint32_t> pane_pid;
};

std::optional<std::uint32_t> pid_of(std::string_view text) {
  const std::string digits(base::text::trim(text));
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
  if (digits.empty() || end == nullptr || *end != '\0' || value == 0 || value > 0xFFFFFFFFUL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

base::Result<std::optional<PaneFacts>> tmux_pane_facts(const std::string& pane_id, const mti::Host& host) {
  // -u keeps the tabs in a locale without UTF-8 (tmux writes "_" for them there).
  auto listed = mti::tmux::run_tmux(
      {"-u", "list-panes", "-a", "-F", "#{pane_id}\t#{pane_tty}\t#{pid}\t#{pane_pid}"}, host);
  if (!listed) return std::unexpected(listed.error());
  std::string_view rest_of_listing = *listed;
  while (!rest_of_listing.empty()) {
    const auto end_of_line = rest_of_listing.find('\n');
    const std::string_view line = rest_of_listing.substr(0, end_of_line);
    rest_of_listing = end_of_line == std::string_view::npos ? std::string_view() : rest_of_listing.substr(end_of_line + 1);
    const auto first = line.find('\t');
    if (first == std::string_view::npos || line.substr(0, first) != pane_id) continue;
    const std::string_view rest = line.substr(first + 1);
    const auto second = rest.find('\t');
    PaneFacts facts;
    const std::string_view tty = base::text::trim(rest.substr(0, second));
    if (!tty.empty()) facts.tty = std::string(tty);
    if (second != std::string_view::npos) {
      const std::string_view after_tty = rest.substr(second + 1);
      const auto third = after_tty.find('\t');
      if (third != std::string_view::npos) facts.pane_pid = pid_of(after_tty.substr(third + 1));
      const std::string pid(base::text::trim(after_tty.substr(0, third)));
      char* end = nullptr;
      const unsigned long value = std::strtoul(pid.c_str(), &end, 10);
      if (!pid.empty() && end != nullptr && *end == '\0' && value <= 0xFFFFFFFFUL) {
        facts.server_pid = static_cast<std::uint32_t>(value);
      }
    }
    return std::optional<PaneFacts>{std::move(facts)};
  }
  return std::optional<PaneFacts>{};
}

// Whether the pane whose first process is `pane_pid` is back at its shell: that process
// is an interactive shell (no script, no -c command) and holds its terminal's
// foreground, as it does once the program started from it has exited.
bool pane_back_at_shell(std::uint32_t pane_pid) {
#ifdef __linux__
  namespace hs = kivo_tovik_core::hooks::session;
  if (hs::shell_role(hs::process_arguments(pane_pid, 16)) != hs::ShellRole::kInteractive) return false;
  const auto status = hs::process_status(pane_pid);
  return status && status->foreground == static_cast<long long>(pane_pid);
#else
  (void)pane_pid;
  return false;
#endif
}

// Where the look at the agent's terminal could not be made.
constexpr const char* kUnlookedRefusal = "Agent is not in the foreground of its pane: its terminal could not be looked at";

// Why the agent `pid` does not hold the terminal at `tty` (none when it does), as the
// refusal the user sees.
std::optional<std::string> not_in_foreground(std::uint32_t pid, std::optional<std::string> tty) {
  namespace hs = kivo_tovik_core::hooks::session;
  std::optional<std::string_view> at;
  if (tty && tty->starts_with("/dev/")) at = *tty;
  const hs::AgentTerminal terminal = hs::agent_terminal(pid, at);
  if (terminal.hold == hs::TerminalHold::kHolds) return std::nullopt;
  return std::string(kAgentNotInForegroundRefusal) + ": " + hs::describe(terminal);
}

// The identity checks of a tmux pane: the server the hooks named and the hook's tty;
// with `agent_unknown` (no agent process known to run for the session), the pane must
// not be back at its shell. Counts the checks that could be made.
base::Status check_tmux_pane(const TerminalContext& context, const std::string& pane_id, bool known,
                             bool agent_unknown, std::optional<std::uint32_t> agent, const mti::Host& host) {
  const bool needs_listing = context.tmux_server_pid || context.tty || !known || agent_unknown || agent;
  if (!needs_listing) return base::Status{};
  auto facts = tmux_pane_facts(pane_id, mti::tmux::on_server(host, context.tmux_socket_path, context.tmux_server_pid));
  if (!facts) return base::fail("tmux pane listing", facts.error());
  if (!*facts) return base::fail("pane " + pane_id + " is not listed");
  int checks = 0;
  if (context.tmux_server_pid) {
    ++checks;
    if ((*facts)->server_pid != context.tmux_server_pid) {
      return base::fail("pane " + pane_id + " belongs to tmux server pid " +
                        ((*facts)->server_pid ? std::to_string(*(*facts)->server_pid) : std::string("-")) +
                        ", not the hooks' " + std::to_string(*context.tmux_server_pid));
    }
  }
  if (context.tty) {
    ++checks;
    if (!(*facts)->tty || tty_name(*(*facts)->tty) != tty_name(*context.tty)) {
      return base::fail("pane " + pane_id + " is not on the hooks' tty");
    }
  }
  if (!known && checks == 0) return base::fail("session is no longer observed and its pane has nothing to check");
  if (agent_unknown && (*facts)->pane_pid && pane_back_at_shell(*(*facts)->pane_pid)) {
    return base::fail(std::string(kSessionEndedRefusal) + ": its pane is back at its shell");
  }
  // The pane's terminal must have the agent in its foreground: not suspended, not
  // behind a job the shell runs, not handing it to an editor it started.
  if (agent) {
    if (auto refusal = not_in_foreground(*agent, (*facts)->tty)) return base::fail(*refusal);
  }
  return base::Status{};
}

// With no agent known: the terminal at the hooks' tty back at an interactive shell has
// lost its agent. None where that terminal cannot be looked at.
std::optional<bool> tty_back_at_shell(const std::optional<std::string>& tty) {
  if (!tty || !tty->starts_with("/dev/")) return std::nullopt;
  return kivo_tovik_core::hooks::session::terminal_back_at_shell(*tty);
}

// A cmux surface of a session no longer observed must still be listed (and on the
// hooks' tty when they named one).
base::Status check_cmux_surface(const TerminalContext& context, const mti::types::CmuxBackend& backend,
                                const mti::Host& host) {
  if (!backend.surface_id) return base::fail("cmux target has no surface");
  auto listed = mti::cmux::discover_cmux_surfaces_with_socket(backend.socket_path, host);
  if (!listed) return base::fail("cmux surface listing", listed.error());
  for (const auto& surface : *listed) {
    if (surface.surface_ref != *backend.surface_id) continue;
    if (context.tty && (!surface.tty || tty_name(*surface.tty) != tty_name(*context.tty))) {
      return base::fail("surface " + *backend.surface_id + " is not on the hooks' tty");
    }
    return base::Status{};
  }
  return base::fail("surface " + *backend.surface_id + " is not listed");
}

// The daemon's key of a session: "<provider display>:<agent session id>".
std::optional<std::string> daemon_session_key(std::string_view provider, std::string_view session_id) {
  const auto key = session_store::hook_provider_key(provider);
  if (!key) return std::nullopt;
  const auto bare = strip_session_provider_prefix(*key, session_id);
  if (!bare) return std::nullopt;
  return std::string(kivo_tovik_protocol::AgentProvider::parse(*key).display()) + ":" + *bare;
}

}  // namespace

boost::asio::awaitable<bool> observed_session_ended(AppHandle app, std::string provider_key, std::string session_id) {
  auto looking = observed_state(std::move(app), std::move(provider_key), std::move(session_id));
  co_return co_await std::move(looking) == Observed::Ended;
}

boost::asio::awaitable<SessionAgent> session_agent(AppHandle app_handle, std::string provider_key,
                                                   std::string session_id, std::optional<std::uint32_t> hook_process) {
  using kivo_tovik_core::hooks::session::AgentProcess;
  const AppHandle app = std::move(app_handle);
  const std::optional<std::uint32_t> named = hook_process;
  const auto key = daemon_session_key(provider_key, session_id);
  const auto lookup = app.try_state<AgentProcessLookup>();
  if (lookup && lookup->ask && key) {
    auto asking = lookup->ask(*key);
    const auto watched = co_await std::move(asking);
    switch (watched.state) {
      case AgentProcess::kRunning: co_return SessionAgent{AgentLiveness::Running, watched.pid};
      case AgentProcess::kExited:
        kSessionDeliveryLog.info("[SessionVoice] agent process exited provider={} session_id={}: session ended",
                                 provider_key, session_id);
        co_return SessionAgent{AgentLiveness::Ended, std::nullopt};
      case AgentProcess::kEnded: co_return SessionAgent{AgentLiveness::Ended, std::nullopt};
      case AgentProcess::kUnwatched:
      case AgentProcess::kNoSession: break;
    }
  }
  // Nothing watched: the hooks' own process, where it still runs (a hook shell that
  // came and went names nothing).
  if (named && kivo_tovik_core::hooks::session::process_running(*named)) {
    co_return SessionAgent{AgentLiveness::Running, named};
  }
  co_return SessionAgent{AgentLiveness::Unknown, std::nullopt};
}

boost::asio::awaitable<AgentLiveness> session_agent_liveness(AppHandle app, std::string provider_key,
                                                             std::string session_id,
                                                             std::optional<std::uint32_t> hook_process) {
  auto asking = session_agent(std::move(app), std::move(provider_key), std::move(session_id), hook_process);
  co_return (co_await std::move(asking)).liveness;
}

boost::asio::awaitable<std::optional<std::string>> agent_terminal_refusal(AppHandle app, SessionAgent agent,
                                                                          std::optional<std::string> tty) {
  if (agent.liveness == AgentLiveness::Ended) co_return std::string(kSessionEndedRefusal);
  if (agent.liveness == AgentLiveness::Running && agent.pid) {
    auto job = [pid = *agent.pid, tty] { return not_in_foreground(pid, tty); };
    co_return co_await detail::off_worker_or(app, std::move(job), std::optional<std::string>(kUnlookedRefusal));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<base::Status> check_direct_target_current(AppHandle app_handle, std::string provider_key,
                                                                 std::string session_id, TerminalContext terminal,
                                                                 TuiTarget direct, std::string refusal) {
  const AppHandle app = std::move(app_handle);
  const std::string key = std::move(provider_key);
  const std::string session = std::move(session_id);
  const TerminalContext context = std::move(terminal);
  const TuiTarget target = std::move(direct);
  const std::string message = std::move(refusal);
  auto looking = observed_state(app, key, session);
  const Observed seen = co_await std::move(looking);
  if (seen == Observed::Ended) {
    kSessionDeliveryLog.info("[SessionVoice] direct target refused provider={} session_id={} reason=session ended", key, session);
    co_return base::fail(std::string(kSessionEndedRefusal));
  }
  const bool known = seen == Observed::Live;
  auto asking = session_agent(app, key, session, context.process_id);
  const SessionAgent agent = co_await std::move(asking);
  if (agent.liveness == AgentLiveness::Ended) {
    kSessionDeliveryLog.info("[SessionVoice] direct target refused provider={} session_id={} reason=agent exited", key,
                             session);
    co_return base::fail(std::string(kSessionEndedRefusal));
  }
  const bool agent_unknown = agent.liveness == AgentLiveness::Unknown;
  const std::optional<std::uint32_t> running = agent.liveness == AgentLiveness::Running ? agent.pid : std::nullopt;
  const mti::Host host = injection_host();
  base::Status checked;
  if (const auto* tmux = std::get_if<mti::types::TmuxBackend>(&target.backend)) {
    auto job = [context, pane = tmux->pane_id, known, agent_unknown, running, host] {
      return check_tmux_pane(context, pane, known, agent_unknown, running, host);
    };
    checked = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
  } else if (const auto* cmux = std::get_if<mti::types::CmuxBackend>(&target.backend)) {
    if (!known) {
      auto job = [context, backend = *cmux, host] { return check_cmux_surface(context, backend, host); };
      checked = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
    }
    // The surface's own facts: the agent holds the hooks' terminal, or, with none
    // known, that terminal is not back at its shell.
    if (checked && running) {
      auto job = [pid = *running, tty = context.tty] { return not_in_foreground(pid, tty); };
      if (auto refused = co_await detail::off_worker_or(app, std::move(job), std::optional<std::string>(kUnlookedRefusal))) {
        checked = base::fail(*refused);
      }
    } else if (checked && agent_unknown) {
      auto job = [tty = context.tty] { return tty_back_at_shell(tty); };
      if (co_await detail::off_worker_or(app, std::move(job), std::optional<bool>()) == std::optional<bool>(true)) {
        checked = base::fail(std::string(kSessionEndedRefusal) + ": its surface is back at its shell");
      }
    }
  } else {
    checked = base::fail("not a tmux or cmux target");
  }
  if (!checked) {
    kSessionDeliveryLog.info("[SessionVoice] direct target refused provider={} session_id={} reason={}", key, session,
              checked.error());
    if (checked.error().starts_with(kSessionEndedRefusal)) co_return base::fail(std::string(kSessionEndedRefusal));
    if (checked.error().starts_with(kAgentNotInForegroundRefusal)) co_return std::unexpected(checked.error());
    co_return base::fail(message);
  }
  co_return base::Status{};
}

bool iterm2_session_identity_matches(std::string_view integration_id, std::string_view expected,
                                     std::string_view actual) {
  return integration_id == "iterm2" && expected.size() == actual.size() &&
         base::text::equals_ignore_ascii_case(expected, actual);
}

namespace wezterm_route {

base::Status validate_delivery_route(std::string_view integration_id, bool enabled, bool advertised,
                                     const std::optional<delivery::WezTermIdentity>& lease_identity,
                                     const delivery::WezTermIdentity& current_identity,
                                     std::string_view lease_generation, std::string_view current_generation) {
  if (integration_id != "wezterm" || !enabled) return base::fail("Session delivery capability is no longer enabled");
  if (!advertised) return base::fail("Session WezTerm capability is no longer advertised");
  if (!lease_identity || lease_identity->pane_id != current_identity.pane_id ||
      lease_identity->unix_socket != current_identity.unix_socket) {
    return base::fail("Session WezTerm identity changed");
  }
  if (lease_generation != current_generation) return base::fail("Session WezTerm route generation changed");
  return base::Status{};
}

}  // namespace wezterm_route

boost::asio::awaitable<base::Status> inject_direct_session_text(AppHandle app_handle, TuiTarget direct,
                                                                std::string typed) {
  const AppHandle app = std::move(app_handle);
  const mti::Host host = injection_host();
  auto job = [target = std::move(direct), text = std::move(typed), host] {
    return mti::inject_text(target, text, true, host);
  };
  auto injected = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
  if (!injected) co_return base::fail("Session delivery injection failed", injected.error());
  co_return base::Status{};
}

namespace {

// The focused-input wait of the terminal paths, with its refusal.
boost::asio::awaitable<SessionRevalidation> terminal_focus(AppHandle app, ExpectedTerminalApp expected) {
  const bool accepts_window = expected.accepts_standard_window;
  std::function<bool()> yes = always_wanted;
  auto waiting = readiness::wait_for_terminal_focused_input(std::move(app), std::move(expected), std::move(yes));
  auto waited = co_await std::move(waiting);
  if (auto* ready = std::get_if<readiness::InputReady>(&waited)) {
    co_return SessionRevalidation{delivery::SessionFocusedInput{ready->app, accepts_window}};
  }
  co_return refused("Session terminal focused input changed or is unavailable");
}

boost::asio::awaitable<SessionRevalidation> revalidate_direct(AppHandle app, SessionDeliveryLease lease,
                                                              delivery::SessionDirectMode mode) {
  const std::string& provider = lease.provider;
  const std::string& session = lease.session_id;
  const auto route = find_session_route(provider, session);
  if (!route) {
    // An ended session's route is forgotten with it.
    auto looking = observed_session_ended(app, provider, session);
    if (co_await std::move(looking)) co_return refused(std::string(kSessionEndedRefusal));
    co_return refused("Session delivery route is no longer available");
  }
  if (!route->terminal_context) co_return refused("Session delivery route lost terminal context");
  const TerminalContext context = *route->terminal_context;
  if (!integration_is_advertised(context.integrations, mode.integration_id) ||
      !agent_integrations::is_terminal_integration_enabled(app, mode.integration_id)) {
    co_return refused("Session delivery capability is no longer enabled");
  }
  const mti::Host host = injection_host();
  auto resolve_job = [provider, session, host] { return resolve_session_target(provider, session, host); };
  auto resolved = co_await detail::off_worker(app, "run blocking task: ", std::move(resolve_job));
  if (!resolved) co_return refused(resolved.error());
  if (!*resolved) co_return refused("Session delivery target is no longer available");
  const TuiTarget target = **resolved;
  std::optional<SessionVoiceRouteMethod> method;
  if (std::holds_alternative<mti::types::TmuxBackend>(target.backend)) method = SessionVoiceRouteMethod::Tmux;
  if (std::holds_alternative<mti::types::CmuxBackend>(target.backend)) method = SessionVoiceRouteMethod::Cmux;
  if (!method) co_return refused("Session delivery target is no longer direct-capable");
  if (*method != mode.method) co_return refused("Session delivery adapter changed");
  auto checking = check_direct_target_current(app, provider, session, context, target,
                                              "Session delivery target is no longer available");
  auto current = co_await std::move(checking);
  if (!current) co_return refused(current.error());
  if (kSessionDeliveryLog.enabled(base::log::Level::info)) {
    kSessionDeliveryLog.info("[SessionVoice] direct delivery revalidated provider={} session_id={} original_target={} "
              "resolved_target={} original_generation={}",
              provider, session, mode.target_json, mti::types::to_json(target), lease.route_generation);
  }
  auto prepare_job = [target, host] { return mti::prepare_target(target, host); };
  auto prepared = co_await detail::off_worker(app, "run blocking task: ", std::move(prepare_job));
  if (!prepared) co_return refused("Session delivery target is unreachable: " + prepared.error());
  co_return SessionRevalidation{target};
}

boost::asio::awaitable<SessionRevalidation> revalidate_provider_app(AppHandle app, SessionDeliveryLease lease,
                                                                    delivery::SessionProviderAppMode mode) {
  auto navigation = activation::provider_agent_navigation(lease.provider, lease.session_id);
  if (!navigation) co_return refused("Session app navigation is no longer available");
  if (navigation->client_id != mode.client_id) co_return refused("Session app navigation identity changed");
  if (!co_await activation::open_deep_link(app, navigation->deep_link)) {
    co_return refused("Session app navigation failed");
  }
  std::function<bool()> yes = always_wanted;
  auto waiting = delivery::wait_for_provider_app_frontmost(app, mode.expected_app, std::move(yes));
  auto waited = co_await std::move(waiting);
  if (auto* ready = std::get_if<delivery::ProviderAppReady>(&waited)) {
    co_return SessionRevalidation{delivery::SessionFrontmostApp{ready->app}};
  }
  co_return refused("Session provider app changed or is unavailable");
}

boost::asio::awaitable<SessionRevalidation> revalidate_wezterm(AppHandle app, SessionDeliveryLease lease,
                                                               delivery::SessionTerminalMode mode) {
  const auto route = find_session_route(lease.provider, lease.session_id);
  if (!route) co_return refused("Session WezTerm route is no longer available");
  if (!route->terminal_context) co_return refused("Session WezTerm route lost terminal context");
  const TerminalContext& context = *route->terminal_context;
  auto current = wezterm::context_identity(context);
  if (!current) co_return refused("Session WezTerm activation is no longer available");
  const std::string generation = route_generation(mode.integration_id, wezterm::identity_generation_value(*current));
  auto valid = wezterm_route::validate_delivery_route(
      mode.integration_id, agent_integrations::is_terminal_integration_enabled(app, mode.integration_id),
      integration_is_advertised(context.integrations, mode.integration_id), mode.wezterm_identity, *current,
      lease.route_generation, generation);
  if (!valid) co_return refused(valid.error());
  auto activating = wezterm::activate_identity(app, *current);
  auto activated = co_await std::move(activating);
  if (!activated) co_return refused("Session WezTerm activation failed: " + activated.error());
  auto focusing = terminal_focus(app, mode.expected_app);
  co_return co_await std::move(focusing);
}

boost::asio::awaitable<SessionRevalidation> revalidate_iterm2(AppHandle app, SessionDeliveryLease lease,
                                                              delivery::SessionTerminalMode mode) {
  if (!agent_integrations::is_terminal_integration_enabled(app, mode.integration_id)) {
    co_return refused("Session delivery capability is no longer enabled");
  }
  const auto route = find_session_route(lease.provider, lease.session_id);
  if (!route) co_return refused("Session iTerm2 route is no longer available");
  std::optional<std::string> identity;
  if (route->terminal_context) identity = iterm2::context_session_identity(*route->terminal_context);
  if (!identity) co_return refused("Session iTerm2 activation is no longer available");
  const mti::Host host = injection_host();
  auto job = [text = *identity, host] { return mti::platform::activate_iterm2_session(text, host); };
  auto guid = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
  if (!guid) co_return refused("Session iTerm2 activation failed: " + guid.error());
  if (!iterm2_session_identity_matches(mode.integration_id, mode.iterm2_session.value_or(""), *guid)) {
    co_return refused("Session iTerm2 identity changed");
  }
  auto focusing = terminal_focus(app, mode.expected_app);
  co_return co_await std::move(focusing);
}

boost::asio::awaitable<SessionRevalidation> revalidate_terminal_link(AppHandle app, SessionDeliveryLease lease,
                                                                     delivery::SessionTerminalMode mode) {
  auto navigation = activation::terminal_deep_link_navigation(lease.provider, lease.session_id);
  if (!navigation) co_return refused("Session terminal navigation is no longer available");
  if (navigation->integration_id != mode.integration_id) co_return refused("Session terminal navigation identity changed");
  if (!co_await activation::open_deep_link(app, navigation->url)) co_return refused("Session terminal navigation failed");
  auto focusing = terminal_focus(app, mode.expected_app);
  co_return co_await std::move(focusing);
}

}  // namespace

boost::asio::awaitable<SessionRevalidation> revalidate_session_delivery(AppHandle app_handle,
                                                                        SessionDeliveryLease delivery_lease) {
  const AppHandle app = std::move(app_handle);
  const SessionDeliveryLease lease = std::move(delivery_lease);
  if (const auto* direct = std::get_if<delivery::SessionDirectMode>(&lease.mode)) {
    auto checking = revalidate_direct(app, lease, *direct);
    co_return co_await std::move(checking);
  }
  if (const auto* provider_app = std::get_if<delivery::SessionProviderAppMode>(&lease.mode)) {
    auto checking = revalidate_provider_app(app, lease, *provider_app);
    co_return co_await std::move(checking);
  }
  const auto& terminal = std::get<delivery::SessionTerminalMode>(lease.mode);
  // The focused terminal gets the text as typed input: its agent must still run there.
  std::optional<std::uint32_t> hook_process;
  std::optional<std::string> tty;
  if (const auto route = find_session_route(lease.provider, lease.session_id); route && route->terminal_context) {
    hook_process = route->terminal_context->process_id;
    tty = route->terminal_context->tty;
  }
  auto asking = session_agent(app, lease.provider, lease.session_id, hook_process);
  const SessionAgent agent = co_await std::move(asking);
  if (agent.liveness == AgentLiveness::Ended) co_return refused(std::string(kSessionEndedRefusal));
  // The terminal's own facts: the agent known to run must hold the hooks' terminal;
  // with none known, that terminal back at its shell has lost it, and a terminal that
  // cannot be looked at gets the text without Enter.
  std::optional<std::string> without_enter;
  if (agent.liveness == AgentLiveness::Running) {
    auto checking = agent_terminal_refusal(app, agent, tty);
    if (auto refusal = co_await std::move(checking)) {
      kSessionDeliveryLog.info("[SessionVoice] terminal delivery refused provider={} session_id={} reason={}",
                               lease.provider, lease.session_id, *refusal);
      co_return refused(std::move(*refusal));
    }
  } else {
    auto job = [tty] { return tty_back_at_shell(tty); };
    const std::optional<bool> at_shell = co_await detail::off_worker_or(app, std::move(job), std::optional<bool>());
    if (at_shell == std::optional<bool>(true)) {
      kSessionDeliveryLog.info("[SessionVoice] terminal delivery refused provider={} session_id={} reason=its "
                               "terminal is back at its shell",
                               lease.provider, lease.session_id);
      co_return refused(std::string(kSessionEndedRefusal));
    }
    if (!at_shell) without_enter = std::string(kNoAgentFactsWithoutEnter);
  }
  SessionRevalidation result;
  if (terminal.wezterm_identity) {
    auto checking = revalidate_wezterm(app, lease, terminal);
    result = co_await std::move(checking);
  } else if (terminal.iterm2_session) {
    auto checking = revalidate_iterm2(app, lease, terminal);
    result = co_await std::move(checking);
  } else {
    auto checking = revalidate_terminal_link(app, lease, terminal);
    result = co_await std::move(checking);
  }
  if (auto* input = std::get_if<delivery::SessionFocusedInput>(&result); input && without_enter) {
    input->without_enter = std::move(without_enter);
  }
  co_return result;
}

base::Result<SendAgentSessionReplyRequest> SendAgentSessionReplyRequest::normalized() const {
  const auto key = session_store::hook_provider_key(provider);
  if (!key) return base::fail("Unsupported Agent reply provider");
  const std::string_view session = base::text::trim(session_id);
  if (session.empty()) return base::fail("Agent reply sessionId is required");
  const std::string_view reply = base::text::trim(text);
  if (reply.empty()) return base::fail("Agent reply text is required");
  return SendAgentSessionReplyRequest{*key, std::string(session), std::string(reply)};
}

boost::asio::awaitable<base::Status> send_agent_session_reply(AppHandle app_handle,
                                                              SendAgentSessionReplyRequest request) {
  const AppHandle app = std::move(app_handle);
  const auto normalized = request.normalized();
  if (!normalized) co_return std::unexpected(normalized.error());
  const SendAgentSessionReplyRequest req = *normalized;
  const auto route = find_session_route(req.provider, req.session_id);
  if (!route) {
    auto looking = observed_session_ended(app, req.provider, req.session_id);
    if (co_await std::move(looking)) co_return base::fail(std::string(kSessionEndedRefusal));
    co_return base::fail("Agent reply route is no longer available");
  }
  if (!route->terminal_context) co_return base::fail("Agent reply route has no terminal context");
  const TerminalContext context = *route->terminal_context;
  const mti::Host host = injection_host();
  auto resolve_job = [req, host] { return resolve_session_target(req.provider, req.session_id, host); };
  auto resolved = co_await detail::off_worker(app, "run blocking task: ", std::move(resolve_job));
  if (!resolved) co_return std::unexpected(resolved.error());
  if (!*resolved) co_return base::fail("Exact Agent reply target is unavailable");
  const TuiTarget target = **resolved;
  std::string integration;
  if (std::holds_alternative<mti::types::TmuxBackend>(target.backend)) integration = "tmux";
  if (std::holds_alternative<mti::types::CmuxBackend>(target.backend)) integration = "cmux";
  if (integration.empty()) co_return base::fail("Exact Agent reply requires a cmux or tmux target");
  if (!integration_is_advertised(context.integrations, integration)) {
    co_return base::fail("Agent reply target does not advertise the " + integration + " API integration");
  }
  if (!agent_integrations::is_terminal_integration_enabled(app, integration)) {
    co_return base::fail("Agent reply requires the enabled " + integration + " integration");
  }
  // Only an allowed target is worth asking tmux or cmux whether it is still the session's.
  auto checking = check_direct_target_current(app, req.provider, req.session_id, context, target,
                                              "Exact Agent reply target is unavailable");
  auto current = co_await std::move(checking);
  if (!current) co_return current;
  auto prepare_job = [target, host] { return mti::prepare_target(target, host); };
  auto prepared = co_await detail::off_worker(app, "run blocking task: ", std::move(prepare_job));
  if (!prepared) co_return base::fail("Agent reply target is unreachable: " + prepared.error());
  auto injecting = inject_direct_session_text(app, target, req.text);
  co_return co_await std::move(injecting);
}

}  // namespace app_lib::session_location::voice
