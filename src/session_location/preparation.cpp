// Session voice target preparation: the routes of an exact session tried in order
// (WezTerm pane, tmux or cmux pane, iTerm2 session, terminal deep link, agent desktop
// app, general activation), each ending in a lease or a reason, with the still-wanted
// check between the slow steps.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <cstdio>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/delivery/provider_composer.h"
#include "app_lib/session_location/activation.h"
#include "app_lib/session_location/route_table.h"
#include "app_lib/session_location/voice.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "blocking.h"
#include "murmex_text_injection/inject.h"
#include "murmex_text_injection/platform.h"

namespace app_lib::session_location::voice {
namespace {

namespace mti = murmex_text_injection;
using shortcut::SessionNavigatedOnly;
using shortcut::SessionPreparationCancelled;
using shortcut::SessionPrepared;
using shortcut::SessionSetupRequired;
using shortcut::SessionUnavailable;
using shortcut::SessionVoiceTargetPreparation;

constexpr base::log::Target kPreparationLog{"app_lib::session_location::voice"};

std::string display_name_of(std::string_view integration) {
  return agent_integrations::terminal_integration_display_name(integration).value_or(std::string(integration));
}

SessionVoiceTargetPreparation disabled(std::string_view integration) {
  return SessionSetupRequired{std::string(integration), display_name_of(integration)};
}

SessionVoiceTargetPreparation navigated_only(SessionVoiceRouteMethod method) {
  return SessionNavigatedOnly{std::string(delivery::debug_name(method))};
}

// What every lease of one preparation shares.
struct LeaseBase {
  std::string provider;
  std::string session_id;
  std::string completion_key;
  std::string surface_generation;

  [[nodiscard]] SessionDeliveryLease with(std::string generation, delivery::SessionDeliveryMode mode) const {
    return SessionDeliveryLease{provider, session_id, completion_key, surface_generation, std::move(generation),
                                std::move(mode)};
  }
};

}  // namespace

std::string route_generation(std::string_view a, std::string_view b) {
  base::hash::SipHasher13 hasher(0, 0);
  hasher.write_str(a);
  hasher.write_str(b);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  return std::string(digits, 16);
}

bool integration_is_advertised(const std::vector<kivo_tovik_protocol::TerminalIntegration>& integrations,
                               std::string_view id) {
  for (const auto& integration : integrations) {
    const auto normalised = agent_integrations::normalize_terminal_integration_id(integration.id);
    if (!normalised || *normalised != id) continue;
    for (const auto capability : integration.capabilities) {
      if (capability == kivo_tovik_protocol::TerminalIntegrationCapability::kApiIntegration) return true;
    }
  }
  return false;
}

namespace wezterm_route {

delivery::SessionTerminalMode terminal_delivery_mode(ExpectedTerminalApp expected, delivery::WezTermIdentity identity) {
  return delivery::SessionTerminalMode{"wezterm", std::move(expected), std::nullopt, std::move(identity)};
}

}  // namespace wezterm_route

std::string completion_key_of(const SessionVoiceTarget& target) {
  if (target.origin == SessionVoiceTarget::Origin::Configured) return "configured:" + target.action_id.value_or("");
  return target.completion_key.value_or("");
}

std::string surface_generation_of(const SessionVoiceTarget& target) {
  if (target.origin == SessionVoiceTarget::Origin::Configured) return "configured";
  return target.surface_generation.value_or("");
}

boost::asio::awaitable<SessionVoiceTargetPreparation> prepare_session_voice_target(AppHandle app_handle,
                                                                                   SessionVoiceTarget voice_target,
                                                                                   std::function<bool()> still_wanted) {
  const AppHandle app = std::move(app_handle);
  const SessionVoiceTarget target = std::move(voice_target);
  const std::function<bool()> wanted_fn = std::move(still_wanted);
  auto wanted = [&wanted_fn] { return !wanted_fn || wanted_fn(); };

  if (!wanted()) co_return SessionPreparationCancelled{};
  const auto provider_key = session_store::hook_provider_key(target.provider);
  if (!provider_key) co_return SessionUnavailable{};
  const std::string key = *provider_key;
  const std::string session(base::text::trim(target.session_id));
  if (session.empty()) co_return SessionUnavailable{};
  const LeaseBase base_lease{key, session, completion_key_of(target), surface_generation_of(target)};
  const mti::Host host = injection_host();

  const auto route = find_session_route(key, session);
  const std::optional<TerminalContext> context =
      route && route->terminal_context ? route->terminal_context : std::optional<TerminalContext>{};

  // A session whose agent has gone (or that ended) is no target: its terminal now shows
  // whatever ran the agent, a shell that would run the words as a command.
  auto asking = session_agent(app, key, session, context ? context->process_id : std::nullopt);
  const SessionAgent agent = co_await std::move(asking);
  auto looking = observed_session_ended(app, key, session);
  const bool ended = co_await std::move(looking);
  if (agent.liveness == AgentLiveness::Ended || ended) {
    kPreparationLog.info("[SessionVoice] exact session ended provider={} session_id={}", key, session);
    co_return SessionUnavailable{std::string(kSessionEndedRefusal)};
  }
  // A suspended agent, or one behind another program, takes no voice until it holds its
  // terminal again; the session stays.
  auto holding = agent_terminal_refusal(app, agent, context ? context->tty : std::nullopt);
  if (auto refusal = co_await std::move(holding)) {
    kPreparationLog.info("[SessionVoice] exact session refused provider={} session_id={} reason={}", key, session,
                         *refusal);
    co_return SessionUnavailable{std::move(*refusal)};
  }

  // 5. The exact WezTerm pane.
  if (context) {
    if (auto identity = wezterm::context_identity(*context)) {
      if (!agent_integrations::is_terminal_integration_enabled(app, "wezterm")) co_return disabled("wezterm");
      if (!wanted()) co_return SessionPreparationCancelled{};
      auto activating = wezterm::activate_identity(app, *identity);
      auto done = co_await std::move(activating);
      if (!done) {
        kPreparationLog.warn("[SessionVoice] exact WezTerm activation failed provider={} session_id={} error={}", key, session,
                  done.error());
        co_return SessionUnavailable{};
      }
      auto expected = ExpectedTerminalApp::from_context(*context);
      if (!expected) co_return navigated_only(SessionVoiceRouteMethod::WezTerm);
      auto waiting = readiness::wait_for_terminal_focused_input(app, *expected, wanted_fn);
      auto waited = co_await std::move(waiting);
      if (std::holds_alternative<readiness::InputTimedOut>(waited)) {
        co_return navigated_only(SessionVoiceRouteMethod::WezTerm);
      }
      if (std::holds_alternative<readiness::InputNoLongerWanted>(waited)) co_return SessionPreparationCancelled{};
      auto generation = route_generation("wezterm", wezterm::identity_generation_value(*identity));
      auto lease = base_lease.with(std::move(generation),
                                   wezterm_route::terminal_delivery_mode(std::move(*expected), std::move(*identity)));
      co_return SessionPrepared{std::move(lease), std::get<readiness::InputReady>(waited).app};
    }
  }

  // 6. The exact tmux or cmux pane through its control interface.
  for (bool once = true; once; once = false) {
    const auto direct_route = find_session_route(key, session);
    if (!direct_route || !direct_route->terminal_context) break;
    const TerminalContext direct_context = *direct_route->terminal_context;
    auto resolve_job = [key, session, host] { return resolve_session_target(key, session, host); };
    auto resolved = co_await detail::off_worker(app, "run blocking task: ", std::move(resolve_job));
    if (!resolved) {
      kPreparationLog.warn("[SessionVoice] direct route resolution failed provider={} session_id={} error={}", key, session,
                resolved.error());
      break;
    }
    if (!*resolved) break;
    const TuiTarget direct = **resolved;
    std::string integration;
    SessionVoiceRouteMethod method = SessionVoiceRouteMethod::Tmux;
    if (std::holds_alternative<mti::types::TmuxBackend>(direct.backend)) {
      integration = "tmux";
    } else if (std::holds_alternative<mti::types::CmuxBackend>(direct.backend)) {
      integration = "cmux";
      method = SessionVoiceRouteMethod::Cmux;
    } else {
      break;
    }
    if (!integration_is_advertised(direct_context.integrations, integration)) break;
    if (!agent_integrations::is_terminal_integration_enabled(app, integration)) co_return disabled(integration);
    if (!wanted()) co_return SessionPreparationCancelled{};
    auto prepare_job = [direct, host] { return mti::prepare_target(direct, host); };
    auto prepared = co_await detail::off_worker(app, "run blocking task: ", std::move(prepare_job));
    if (!prepared) {
      kPreparationLog.warn("[SessionVoice] direct target activation failed provider={} session_id={} error={}", key, session,
                prepared.error());
      break;
    }
    if (!wanted()) co_return SessionPreparationCancelled{};
    // The text goes in through the multiplexer, which needs no focus: a carrier the
    // desktop cannot raise (a focus layer that activates nothing, a compositor with no
    // toplevel of that name) only leaves the pane where it is on screen.
    auto carrier = readiness::foreground_carrier(app, direct_context);
    auto carried = co_await std::move(carrier);
    if (!carried) {
      kPreparationLog.warn("[SessionVoice] carrier visibility failed provider={} session_id={} error={}; the {} pane "
                           "still takes the text",
                           key, session, carried.error(), integration);
    }
    if (!wanted()) co_return SessionPreparationCancelled{};
    std::string target_json;
    try {
      target_json = mti::types::to_json(direct);
    } catch (...) {
      target_json.clear();
    }
    auto generation = route_generation(integration, target_json);
    auto lease = base_lease.with(std::move(generation), delivery::SessionDirectMode{integration, target_json, method});
    co_return SessionPrepared{std::move(lease), std::nullopt};
  }

  // 8. The exact iTerm2 session.
  if (!wanted()) co_return SessionPreparationCancelled{};
  if (context) {
    if (auto identity = iterm2::context_session_identity(*context)) {
      if (!agent_integrations::is_terminal_integration_enabled(app, "iterm2")) co_return disabled("iterm2");
      auto job = [identity = *identity, host] { return mti::platform::activate_iterm2_session(identity, host); };
      auto guid = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
      if (!guid) {
        kPreparationLog.warn("[SessionVoice] exact iTerm2 activation failed provider={} session_id={} error={}", key, session,
                  guid.error());
        co_return SessionUnavailable{};
      }
      auto expected = ExpectedTerminalApp::from_context(*context);
      if (!expected) co_return navigated_only(SessionVoiceRouteMethod::ITerm2);
      auto waiting = readiness::wait_for_terminal_focused_input(app, *expected, wanted_fn);
      auto waited = co_await std::move(waiting);
      if (std::holds_alternative<readiness::InputTimedOut>(waited)) {
        co_return navigated_only(SessionVoiceRouteMethod::ITerm2);
      }
      if (std::holds_alternative<readiness::InputNoLongerWanted>(waited)) co_return SessionPreparationCancelled{};
      auto generation = route_generation("iterm2", *guid);
      auto lease = base_lease.with(std::move(generation),
                                   delivery::SessionTerminalMode{"iterm2", std::move(*expected), *guid, std::nullopt});
      co_return SessionPrepared{std::move(lease), std::get<readiness::InputReady>(waited).app};
    }
  }

  // 10. The terminal's deep link.
  if (!wanted()) co_return SessionPreparationCancelled{};
  auto linking = activation::activate_terminal_deep_link(app, std::string(key), std::string(session));
  if (auto link = co_await std::move(linking)) {
    kPreparationLog.info("[SessionVoice] exact terminal deep-link fallback activated provider={} session_id={} integration_id={}",
              key, session, link->integration_id);
    const auto linked_route = find_session_route(key, session);
    std::optional<ExpectedTerminalApp> expected;
    if (linked_route && linked_route->terminal_context) {
      expected = ExpectedTerminalApp::from_context(*linked_route->terminal_context);
    }
    if (!expected) {
      kPreparationLog.warn("[SessionVoice] exact terminal deep-link has no verifiable carrier identity provider={} session_id={} "
                "integration_id={}",
                key, session, link->integration_id);
      co_return navigated_only(SessionVoiceRouteMethod::TerminalDeepLink);
    }
    auto waiting = readiness::wait_for_terminal_focused_input(app, *expected, wanted_fn);
    auto waited = co_await std::move(waiting);
    if (std::holds_alternative<readiness::InputTimedOut>(waited)) {
      co_return navigated_only(SessionVoiceRouteMethod::TerminalDeepLink);
    }
    if (std::holds_alternative<readiness::InputNoLongerWanted>(waited)) co_return SessionPreparationCancelled{};
    auto generation = route_generation(link->integration_id, link->url);
    auto lease = base_lease.with(
        std::move(generation),
        delivery::SessionTerminalMode{link->integration_id, std::move(*expected), std::nullopt, std::nullopt});
    co_return SessionPrepared{std::move(lease), std::get<readiness::InputReady>(waited).app};
  }

  // 12. The agent's desktop application.
  if (!wanted()) co_return SessionPreparationCancelled{};
  if (auto navigation = activation::provider_agent_navigation(key, session)) {
    auto expected = ExpectedProviderApp::for_client(navigation->client_id);
    if (!expected) co_return navigated_only(SessionVoiceRouteMethod::TerminalDeepLink);
    if (!co_await activation::open_deep_link(app, navigation->deep_link)) co_return SessionUnavailable{};
    auto waiting = delivery::wait_for_provider_app_frontmost(app, *expected, wanted_fn);
    auto waited = co_await std::move(waiting);
    if (std::holds_alternative<delivery::ProviderAppTimedOut>(waited)) {
      co_return navigated_only(SessionVoiceRouteMethod::ProviderApp);
    }
    if (std::holds_alternative<delivery::ProviderAppNotWanted>(waited)) co_return SessionPreparationCancelled{};
    auto generation = route_generation(navigation->client_id, navigation->deep_link);
    auto lease = base_lease.with(std::move(generation),
                                 delivery::SessionProviderAppMode{navigation->client_id, std::move(*expected)});
    co_return SessionPrepared{std::move(lease), std::get<delivery::ProviderAppReady>(waited).app};
  }

  // 14. The general activation; it never proves a target.
  if (!wanted()) co_return SessionPreparationCancelled{};
  auto activating = activation::activate(app, key, session);
  const auto result = co_await std::move(activating);
  switch (result.status) {
    case activation::SessionActivationStatus::unavailable: co_return SessionUnavailable{};
    case activation::SessionActivationStatus::setup_required:
      co_return SessionSetupRequired{result.integration_id.value_or(""), result.display_name.value_or("")};
    case activation::SessionActivationStatus::activated: break;
  }
  co_return navigated_only(result.method == activation::SessionActivationMethod::process
                               ? SessionVoiceRouteMethod::Process
                               : SessionVoiceRouteMethod::TerminalDeepLink);
}

}  // namespace app_lib::session_location::voice
