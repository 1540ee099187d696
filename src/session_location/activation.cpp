// Session activation: the route plan, its steps in order, the deep-link helpers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_location/activation.h"

#include <array>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/delivery/services.h"
#include "app_lib/session_location/route_table.h"
#include "base/log.h"
#include "base/text.h"
#include "blocking.h"
#include "kivo_tovik_core/hooks/agent_navigation.h"
#include "murmex_text_injection/inject.h"
#include "murmex_text_injection/platform.h"
#include "platform/url_opener.h"

namespace app_lib::session_location::activation {
namespace {

namespace mti = murmex_text_injection;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::TerminalIntegrationCapability;

constexpr base::log::Target kActivationLog{"app_lib::session_location::activation"};

bool has_capability(const kivo_tovik_protocol::TerminalIntegration& integration, TerminalIntegrationCapability wanted) {
  for (const auto capability : integration.capabilities) {
    if (capability == wanted) return true;
  }
  return false;
}

bool is_codex_desktop(std::string_view provider_key, const TerminalContext& context) {
  return base::text::trim(provider_key) == "codex" && context.terminal_bundle_id &&
         base::text::trim(*context.terminal_bundle_id) == "com.openai.codex";
}

SessionActivationResult activated(SessionActivationMethod method, std::optional<std::string> integration) {
  return SessionActivationResult{.status = SessionActivationStatus::activated,
                                 .method = method,
                                 .integration_id = std::move(integration),
                                 .display_name = std::nullopt,
                                 .settings_target = std::nullopt};
}

SessionActivationResult unavailable() { return SessionActivationResult{}; }

std::optional<TerminalDeepLinkNavigation> first_terminal_deep_link(std::string_view provider_key,
                                                                   std::string_view session_id) {
  for (const auto& step : build_session_route_plan(provider_key, session_id)) {
    if (const auto* link = std::get_if<TerminalDeepLink>(&step)) {
      return TerminalDeepLinkNavigation{link->integration_id, link->deep_link};
    }
  }
  return std::nullopt;
}

// The URL schemes of the links this system builds itself.
constexpr std::array<std::string_view, 4> kOwnSchemes{"cmux://", "iterm2://", "codex://", "claude://"};

bool is_own_deep_link(std::string_view url) {
  for (const auto scheme : kOwnSchemes) {
    if (url.size() >= scheme.size() && base::text::equals_ignore_ascii_case(url.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<SessionRouteCandidate> build_session_route_plan(std::string_view provider_key, std::string_view session_id) {
  std::vector<SessionRouteCandidate> plan;
  const auto route = find_session_route(provider_key, session_id);
  const TerminalContext* context = route && route->terminal_context ? &*route->terminal_context : nullptr;
  if (context != nullptr) {
    if (auto identity = wezterm::context_identity(*context)) {
      plan.emplace_back(WezTermPane{std::move(*identity)});
      return plan;
    }
    if (auto identity = iterm2::context_session_identity(*context)) {
      plan.emplace_back(ITerm2Session{"iterm2", std::move(*identity)});
      return plan;
    }
    for (const auto& integration : context->integrations) {
      if (!has_capability(integration, TerminalIntegrationCapability::kApiIntegration)) continue;
      auto id = agent_integrations::normalize_terminal_integration_id(integration.id);
      if (id && *id != "iterm2") plan.emplace_back(TerminalApi{std::move(*id)});
    }
    for (const auto& integration : context->integrations) {
      if (has_capability(integration, TerminalIntegrationCapability::kDeepLink) && integration.deep_link) {
        plan.emplace_back(TerminalDeepLink{integration.id, *integration.deep_link});
      }
    }
  }
  if (auto navigation = provider_agent_navigation(provider_key, session_id)) {
    plan.emplace_back(ProviderNavigation{std::move(*navigation)});
  }
  if (context != nullptr && !is_codex_desktop(provider_key, *context)) plan.emplace_back(Process{});
  return plan;
}

std::optional<AgentNavigation> provider_agent_navigation(std::string_view provider, std::string_view session_id) {
  const auto key = session_store::hook_provider_key(provider);
  if (!key) return std::nullopt;
  const bool codex = *key == "codex";
  const auto bare = strip_session_provider_prefix(codex ? "codex" : "claude", session_id);
  if (!bare) return std::nullopt;
  const AgentProvider agent(codex ? AgentProvider::Kind::kCodex : AgentProvider::Kind::kClaudeCode);
  return kivo_tovik_core::hooks::agent_navigation::resolve_agent_navigation(agent, *bare);
}

namespace {

// Only the scheme is logged: the rest of a link may carry identifiers or text.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string("-") : std::string(url.substr(0, colon));
}

base::Status open_own_deep_link(std::string_view url) {
  if (!is_own_deep_link(url)) {
    kActivationLog.warn("[SessionLocation] refused deep link with scheme={}", scheme_of(url));
    return base::fail(std::string("not a deep link of ours"));
  }
  auto& urls = delivery::delivery_services().urls;
  if (!urls) return base::fail(std::string("no URL opener"));
  return urls->open_url(url);
}

// A navigation step of the plan: the link opened (the opener waits for its handler's
// answer, so on the blocking pool), or the step failed and the plan goes on.
boost::asio::awaitable<bool> open_deep_link_step(const AppHandle& app, std::string url, std::string_view provider,
                                                 std::string_view session) {
  auto job = [url]() -> base::Status { return open_own_deep_link(url); };
  auto opened = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
  if (!opened) {
    log_activation_failure("deep link navigation (scheme " + scheme_of(url) + ")", provider, session, opened.error());
    co_return false;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> open_deep_link(AppHandle app, std::string url) {
  auto job = [url = std::move(url)]() -> base::Status { return open_own_deep_link(url); };
  auto opened = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
  co_return opened.has_value();
}

SessionActivationResult exhausted_result(const std::optional<std::string>& integration) {
  if (!integration) return unavailable();
  return SessionActivationResult{
      .status = SessionActivationStatus::setup_required,
      .method = std::nullopt,
      .integration_id = *integration,
      .display_name = agent_integrations::terminal_integration_display_name(*integration).value_or(*integration),
      .settings_target = "applications"};
}

boost::asio::awaitable<SessionActivationResult> activate_provider_deep_link_only(AppHandle app,
                                                                                 std::string provider_key,
                                                                                 std::string session_id) {
  auto navigation = provider_agent_navigation(provider_key, session_id);
  if (!navigation) co_return unavailable();
  if (!co_await open_deep_link(app, navigation->deep_link)) co_return unavailable();
  co_return activated(SessionActivationMethod::deep_link, navigation->client_id);
}

boost::asio::awaitable<std::optional<TerminalDeepLinkNavigation>> activate_terminal_deep_link(
    AppHandle app, std::string provider_key, std::string session_id) {
  auto link = first_terminal_deep_link(provider_key, session_id);
  if (!link || !co_await open_deep_link(app, link->url)) co_return std::nullopt;
  co_return link;
}

std::optional<TerminalDeepLinkNavigation> terminal_deep_link_navigation(std::string_view provider_key,
                                                                        std::string_view session_id) {
  return first_terminal_deep_link(provider_key, session_id);
}

void log_activation_failure(std::string_view step, std::string_view provider, std::string_view session,
                            std::string_view error) {
  kActivationLog.warn("[SessionLocation] {} failed provider={} session_id={} error={}", step, provider, session, error);
}

boost::asio::awaitable<SessionActivationResult> activate(AppHandle app_handle, std::string provider_text,
                                                         std::string session_text) {
  const AppHandle app = std::move(app_handle);
  const auto provider_key = session_store::hook_provider_key(provider_text);
  if (!provider_key) co_return unavailable();
  const std::string key = *provider_key;
  const std::string session(base::text::trim(session_text));
  if (session.empty()) co_return unavailable();
  const auto route = find_session_route(key, session);
  if (!route) {
    auto navigation = provider_agent_navigation(key, session);
    if (!navigation) co_return unavailable();
    if (!co_await open_deep_link_step(app, navigation->deep_link, key, session)) co_return unavailable();
    co_return activated(SessionActivationMethod::deep_link, navigation->client_id);
  }
  const std::optional<TerminalContext> context = route->terminal_context;
  const std::vector<SessionRouteCandidate> plan = build_session_route_plan(key, session);
  const mti::Host host = injection_host();
  std::optional<std::string> setup;

  for (const auto& step : plan) {
    if (const auto* pane = std::get_if<WezTermPane>(&step)) {
      if (!agent_integrations::is_terminal_integration_enabled(app, "wezterm")) {
        co_return exhausted_result(std::string("wezterm"));
      }
      auto activating = wezterm::activate_identity(app, pane->identity);
      auto done = co_await std::move(activating);
      if (done) co_return activated(SessionActivationMethod::terminal_api, std::string("wezterm"));
      log_activation_failure("WezTerm exact pane activation", key, session, done.error());
      co_return unavailable();
    }
    if (const auto* iterm = std::get_if<ITerm2Session>(&step)) {
      if (!agent_integrations::is_terminal_integration_enabled(app, iterm->integration_id)) {
        co_return exhausted_result(iterm->integration_id);
      }
      auto job = [identity = iterm->identity, host] { return mti::platform::activate_iterm2_session(identity, host); };
      auto done = co_await detail::off_worker(app, "run blocking task: ", std::move(job));
      if (done) co_return activated(SessionActivationMethod::terminal_api, iterm->integration_id);
      log_activation_failure("iTerm2 exact session activation", key, session, done.error());
      co_return unavailable();
    }
    if (const auto* api = std::get_if<TerminalApi>(&step)) {
      if (!agent_integrations::is_terminal_integration_enabled(app, api->integration_id)) {
        if (!setup) setup = api->integration_id;
        continue;
      }
      if (!context) continue;
      auto resolve_job = [context = *context, integration = api->integration_id, host] {
        return terminal_target_resolver::resolve_terminal_api_target(context, integration, host);
      };
      auto resolved = co_await detail::off_worker(app, "run blocking task: ", std::move(resolve_job));
      if (!resolved) {
        log_activation_failure("terminal API resolution", key, session, resolved.error());
        continue;
      }
      if (!*resolved) continue;
      auto prepare_job = [target = **resolved, host] { return mti::prepare_target(target, host); };
      auto prepared = co_await detail::off_worker(app, "run blocking task: ", std::move(prepare_job));
      if (prepared) co_return activated(SessionActivationMethod::terminal_api, api->integration_id);
      log_activation_failure("terminal API activation", key, session, prepared.error());
      continue;
    }
    if (const auto* link = std::get_if<TerminalDeepLink>(&step)) {
      if (co_await open_deep_link_step(app, link->deep_link, key, session)) {
        co_return activated(SessionActivationMethod::deep_link, link->integration_id);
      }
      continue;
    }
    if (const auto* navigation = std::get_if<ProviderNavigation>(&step)) {
      const auto& nav = navigation->navigation;
      kActivationLog.debug("[SessionLocation] provider navigation provider={} session_id={} client_id={} stability={}", key,
                 session, nav.client_id,
                 nav.stability == kivo_tovik_protocol::NavigationStability::kStable ? "Stable" : "BestEffort");
      if (co_await open_deep_link_step(app, nav.deep_link, key, session)) {
        co_return activated(SessionActivationMethod::deep_link, nav.client_id);
      }
      continue;
    }
    // Process: the terminal application's window.
    if (!context) continue;
    auto target = terminal_target_resolver::terminal_app_target_by_context(*context);
    if (!target || !*target) continue;
    auto prepare_job = [target = **target, host] { return mti::prepare_target(target, host); };
    auto prepared = co_await detail::off_worker(app, "run blocking task: ", std::move(prepare_job));
    if (prepared) co_return activated(SessionActivationMethod::process, std::nullopt);
    log_activation_failure("process activation", key, session, prepared.error());
  }
  co_return exhausted_result(setup);
}

}  // namespace app_lib::session_location::activation
